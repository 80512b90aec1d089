// Painting the flat map cheaply on a software canvas, where every fill, every
// stroke and every change of style costs far more than the pixels it covers.

interface Label {
  px: number;
  alpha: number;
  text: string;
  x: number;
  y: number;
}

type Layer = 'halo' | 'dot';

/**
 * One frame's nodes, sorted by what they are painted with: one path and one
 * fill per colour and alpha, halos under dots and dim under full (so that lit
 * nodes stay on top), and the labels over all of them, with one font per
 * size. Label sizes are in map units, like the circles.
 */
export class PaintBatches {
  private readonly circles = new Map<string, { layer: Layer; fill: string; alpha: number; at: number[] }>();
  private labels: Label[] = [];

  clear(): void {
    this.circles.clear();
    this.labels = [];
  }

  circle(layer: Layer, fill: string, alpha: number, x: number, y: number, r: number): void {
    const key = `${layer}|${alpha}|${fill}`;
    let batch = this.circles.get(key);
    if (!batch) {
      batch = { layer, fill, alpha, at: [] };
      this.circles.set(key, batch);
    }
    batch.at.push(x, y, r);
  }

  label(px: number, alpha: number, text: string, x: number, y: number): void {
    this.labels.push({ px, alpha, text, x, y });
  }

  paint(ctx: CanvasRenderingContext2D, textFill: string): void {
    const under = (layer: Layer) => Number(layer === 'halo');
    const batches = [...this.circles.values()].sort((a, b) => under(b.layer) - under(a.layer) || a.alpha - b.alpha);
    for (const { fill, alpha, at } of batches) {
      ctx.globalAlpha = alpha;
      ctx.fillStyle = fill;
      ctx.beginPath();
      for (let i = 0; i < at.length; i += 3) {
        ctx.moveTo(at[i] + at[i + 2], at[i + 1]);
        ctx.arc(at[i], at[i + 1], at[i + 2], 0, 2 * Math.PI);
      }
      ctx.fill();
    }
    if (this.labels.length > 0) {
      // Text goes on in screen pixels at a whole-pixel size: while the map
      // zooms, a size in map units would be a new size every frame, and every
      // glyph drawn afresh instead of taken from the cache.
      const t = ctx.getTransform();
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.textAlign = 'center';
      ctx.textBaseline = 'top';
      ctx.fillStyle = textFill;
      let font = -1;
      let alpha = -1;
      const sized = this.labels.map((l) => ({ ...l, px: Math.max(1, Math.round(l.px * t.a)) })).sort((a, b) => a.px - b.px);
      for (const l of sized) {
        if (l.px !== font) {
          font = l.px;
          ctx.font = `500 ${l.px}px system-ui, sans-serif`;
        }
        if (l.alpha !== alpha) {
          alpha = l.alpha;
          ctx.globalAlpha = alpha;
        }
        ctx.fillText(l.text, t.a * l.x + t.c * l.y + t.e, t.b * l.x + t.d * l.y + t.f);
      }
      ctx.setTransform(t);
    }
    ctx.globalAlpha = 1;
  }
}

export interface ViewRect {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

/** The part of the map in a canvas's view, from its transform; everything without one. */
export function viewRect(ctx: Pick<CanvasRenderingContext2D, 'getTransform' | 'canvas'> | null): ViewRect {
  const t = ctx?.getTransform();
  if (!ctx || !t || !(t.a > 0) || !(t.d > 0)) return { x0: -Infinity, y0: -Infinity, x1: Infinity, y1: Infinity };
  return { x0: -t.e / t.a, x1: (ctx.canvas.width - t.e) / t.a, y0: -t.f / t.d, y1: (ctx.canvas.height - t.f) / t.d };
}

interface End {
  x?: number;
  y?: number;
}

/**
 * Whether a link's box meets the view. A link wholly beside it costs strokes
 * and dashes all the same; one whose ends are not placed yet counts as in view.
 */
export function linkInView(view: ViewRect, a: string | End, b: string | End): boolean {
  if (typeof a !== 'object' || typeof b !== 'object') return true;
  if (typeof a.x !== 'number' || typeof a.y !== 'number' || typeof b.x !== 'number' || typeof b.y !== 'number') return true;
  return !(
    Math.max(a.x, b.x) < view.x0 ||
    Math.min(a.x, b.x) > view.x1 ||
    Math.max(a.y, b.y) < view.y0 ||
    Math.min(a.y, b.y) > view.y1
  );
}

// A similar link's dashes: 2 on, 3 off, in map units.
const DASH: [number, number] = [2, 3];

/**
 * The dashes at a zoom, or none while a dash would be shorter than a pixel:
 * such dashes cannot be seen, but a software canvas pays for every one.
 */
export function similarDash(scale: number): number[] | null {
  return DASH[0] * scale >= 1 ? DASH : null;
}

/** The share of a similar link's colour that stands in for dashes too small to draw. */
export function dashCover(scale: number): number {
  return similarDash(scale) ? 1 : DASH[0] / (DASH[0] + DASH[1]);
}
