import { describe, expect, it } from 'vitest';
import { PaintBatches, dashCover, linkInView, similarDash, viewRect } from './mapPaint';

// A context that writes down what reaches the canvas.
function recorder() {
  const log: string[] = [];
  let arcs = 0;
  const state = { fillStyle: '', globalAlpha: 1, font: '', textAlign: '', textBaseline: '', transform: new DOMMatrix([2, 0, 0, 2, 10, 20]) };
  const ctx = new Proxy(state, {
    get(target, name) {
      if (name === 'beginPath') return () => (arcs = 0);
      if (name === 'arc') return () => arcs++;
      if (name === 'moveTo') return () => undefined;
      if (name === 'fill') return () => log.push(`fill ${target.fillStyle} @${target.globalAlpha} ×${arcs}`);
      if (name === 'fillText')
        return (text: string, x: number, y: number) => log.push(`text ${text} ${target.font} at ${x},${y} @${target.globalAlpha}`);
      if (name === 'getTransform') return () => target.transform;
      if (name === 'setTransform')
        return (...m: [DOMMatrix] | number[]) => (target.transform = m.length === 1 ? (m[0] as DOMMatrix) : new DOMMatrix(m as number[]));
      return target[name as keyof typeof target];
    },
  }) as unknown as CanvasRenderingContext2D;
  return { ctx, log, state };
}

describe('map paint batches', () => {
  it('fills once per colour and alpha, halos under dots, dim under full, labels on top in screen pixels', () => {
    const b = new PaintBatches();
    b.circle('dot', '#aaaaaa', 1, 0, 0, 2);
    b.circle('halo', '#aaaaaa33', 1, 0, 0, 4);
    b.circle('dot', '#aaaaaa', 0.15, 5, 5, 2);
    b.circle('dot', '#aaaaaa', 1, 9, 9, 2);
    b.circle('dot', '#bbbbbb', 1, 3, 3, 2);
    // Map units at a zoom of 2: 5.8 and 6.2 are both 12 screen pixels.
    b.label(5.8, 1, 'Big', 0, 0);
    b.label(2, 0.15, 'Small', 5, 5);
    b.label(6.2, 1, 'Other', 9, 9);
    const { ctx, log, state } = recorder();
    b.paint(ctx, 'white');
    expect(log).toEqual([
      'fill #aaaaaa33 @1 ×1',
      'fill #aaaaaa @0.15 ×1',
      'fill #aaaaaa @1 ×2',
      'fill #bbbbbb @1 ×1',
      'text Small 500 4px system-ui, sans-serif at 20,30 @0.15',
      'text Big 500 12px system-ui, sans-serif at 10,20 @1',
      'text Other 500 12px system-ui, sans-serif at 28,38 @1',
    ]);
    expect(state.globalAlpha).toBe(1);
    // The map's transform is back for whatever the library draws next.
    expect([state.transform.a, state.transform.e, state.transform.f]).toEqual([2, 10, 20]);
    // A new frame starts empty.
    b.clear();
    const again = recorder();
    b.paint(again.ctx, 'white');
    expect(again.log).toEqual([]);
  });
});

describe('map view', () => {
  it('reads the view from the transform, and everything without one', () => {
    const ctx = { getTransform: () => new DOMMatrix([2, 0, 0, 2, 100, 50]), canvas: { width: 1200, height: 800 } };
    expect(viewRect(ctx as unknown as CanvasRenderingContext2D)).toEqual({ x0: -50, x1: 550, y0: -25, y1: 375 });
    expect(viewRect(null)).toEqual({ x0: -Infinity, y0: -Infinity, x1: Infinity, y1: Infinity });
  });

  const view = { x0: 0, y0: 0, x1: 100, y1: 100 };
  it.each([
    ['inside', { x: 10, y: 10 }, { x: 20, y: 20 }, true],
    ['one end inside', { x: 50, y: 50 }, { x: 500, y: 50 }, true],
    ['across, both ends outside', { x: -50, y: 50 }, { x: 150, y: 50 }, true],
    ['wholly left', { x: -50, y: 10 }, { x: -1, y: 90 }, false],
    ['wholly right', { x: 101, y: 10 }, { x: 300, y: 90 }, false],
    ['wholly above', { x: 10, y: -30 }, { x: 90, y: -1 }, false],
    ['wholly below', { x: 10, y: 130 }, { x: 90, y: 101 }, false],
    ['an end not placed yet', { x: -50 }, { x: -40, y: 0 }, true],
    ['ends still ids', 'a', 'b', true],
  ] as const)('a link %s', (_, a, b, shown) => {
    expect(linkInView(view, a, b)).toBe(shown);
  });

  it.each([
    [0.3, null, 0.4],
    [0.5, [2, 3], 1],
    [3.2, [2, 3], 1],
  ])('similar links at zoom %s: dashes %j, colour share %s', (scale, dash, cover) => {
    expect(similarDash(scale)).toEqual(dash);
    expect(dashCover(scale)).toBe(cover);
  });
});
