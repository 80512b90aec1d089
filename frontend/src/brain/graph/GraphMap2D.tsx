// The flat map of the knowledge graph, drawn on a canvas by the force-graph
// library; used without WebGL, by choice, and for the connections of a recording.
import { forwardRef, useEffect, useImperativeHandle, useRef } from 'react';
import ForceGraph from 'force-graph';
import {
  DOUBLE_CLICK_MS,
  applyLayout,
  cutLabel,
  endId,
  forceSettings,
  gravityForce,
  hasClusters,
  highlightState,
  labelledIds,
  layoutStorageKey,
  linkDistance,
  loadLayout,
  nearestNode,
  nodeColor,
  saveLayout,
  settleThenLand,
  type CameraHandle,
  type RendererProps,
  type ViewLink,
  type ViewNode,
} from './model';
import { PaintBatches, dashCover, linkInView, similarDash, viewRect } from './mapPaint';

type DrawLink = Omit<ViewLink, 'source' | 'target'> & { source: string | ViewNode; target: string | ViewNode };
type Instance = ForceGraph<ViewNode, DrawLink>;

interface LinkForce {
  distance: (d: (l: DrawLink) => number) => unknown;
}
interface ChargeForce {
  strength: (s: number) => ChargeForce;
  theta: (t: number) => ChargeForce;
}

const isDark = () => document.documentElement.classList.contains('dark');
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export const GraphMap2D = forwardRef<CameraHandle, RendererProps>(function GraphMap2D(props, ref) {
  const box = useRef<HTMLDivElement>(null);
  const fg = useRef<Instance | null>(null);
  const latest = useRef(props);
  latest.current = props;
  const drawn = useRef<{ nodes: ViewNode[]; labelled: Set<string>; galaxy: boolean }>({ nodes: [], labelled: new Set(), galaxy: false });
  const fitZoom = useRef(0);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const lastBackground = useRef(0);
  const paintBatches = useRef(new PaintBatches());

  const later = (ms: number, run: () => void) => {
    const id = setTimeout(() => {
      timers.current = timers.current.filter((x) => x !== id);
      run();
    }, ms);
    timers.current.push(id);
  };

  const report = () => {
    const g = fg.current;
    if (!g) return;
    const zoom = g.zoom();
    const centre = g.centerAt();
    latest.current.onZoom({
      distance: 1000 / zoom,
      fitDistance: fitZoom.current > 0 ? 1000 / fitZoom.current : 0,
      nearestId: nearestNode(drawn.current.nodes, centre.x, centre.y),
    });
  };

  const camera = useRef<CameraHandle>({
    fit: () => {
      const g = fg.current;
      if (!g) return;
      const ms = latest.current.reducedMotion ? 0 : 500;
      g.zoomToFit(ms, 90);
      later(ms + 60, () => {
        if (fg.current) fitZoom.current = fg.current.zoom();
      });
    },
    flyTo: (id) => {
      const g = fg.current;
      const node = drawn.current.nodes.find((n) => n.id === id);
      if (!g || !node || typeof node.x !== 'number' || typeof node.y !== 'number') return;
      const ms = latest.current.reducedMotion ? 0 : 800;
      const zoom = Math.max(g.zoom(), node.kind === 'cluster' ? 2 : 3.2);
      g.zoom(zoom, ms);
      g.centerAt(node.x + latest.current.insetRight / 2 / zoom, node.y, ms);
    },
    zoomBy: (factor, animated) => {
      const g = fg.current;
      if (!g) return;
      g.zoom(clamp(g.zoom() * factor, 0.05, 24), animated ? 240 : 0);
      if (animated) later(260, report);
      else report();
    },
    align: () => {
      const focus = latest.current.focusId;
      if (focus && drawn.current.nodes.some((n) => n.id === focus)) camera.current.flyTo(focus);
      else camera.current.fit();
    },
  });
  useImperativeHandle(ref, () => camera.current, []);

  // One canvas for the life of the component; graphs come and go through it.
  useEffect(() => {
    const element = box.current;
    if (!element) return;
    const g = (new ForceGraph(element) as unknown as Instance)
      .backgroundColor('rgba(0,0,0,0)')
      .nodeId('id')
      .autoPauseRedraw(true)
      .enableZoomInteraction(false)
      .enableNodeDrag(false)
      .warmupTicks(0)
      .nodeLabel(() => '')
      .onNodeClick((n) => latest.current.onNodeClick(n))
      .onNodeHover((n) => latest.current.onNodeHover(n ?? null))
      .onBackgroundClick(() => {
        const now = Date.now();
        if (now - lastBackground.current < DOUBLE_CLICK_MS) {
          lastBackground.current = 0;
          latest.current.onBackgroundDoubleClick();
        } else {
          lastBackground.current = now;
          latest.current.onBackgroundClick();
        }
      });
    fg.current = g;
    styleAccessors(g);
    return () => {
      for (const id of timers.current) clearTimeout(id);
      timers.current = [];
      g.pauseAnimation();
      g._destructor();
      element.replaceChildren();
      fg.current = null;
    };
  }, []);

  // Accessors read the latest props, so a new highlight only needs a redraw.
  const styleAccessors = (g: Instance) => {
    const lit = (n: ViewNode) => highlightState(n.id, latest.current.highlight, latest.current.focusId);
    // The library hands every node to nodeCanvasObject; it only sorts the node
    // into its batch, and the batches are painted once all nodes are in: one
    // path and one fill per colour and alpha, and one font for the labels. On
    // a software canvas a fill, and each change of style, costs far more than
    // the circles in it.
    const batches = paintBatches.current;
    // The theme, the zoom and the part of the map in view are read once a
    // frame, not once per node and link.
    let dark = isDark();
    let scale = 1;
    let view = viewRect(null);
    g.onRenderFramePre((ctx, k) => {
      dark = isDark();
      scale = k;
      view = viewRect(ctx);
      batches.clear();
    });
    g.nodeCanvasObject((n, _ctx, scale) => {
      if (typeof n.x !== 'number' || typeof n.y !== 'number') return;
      const state = lit(n);
      const colour = nodeColor(n.kind, n.cluster, dark ? 'space' : 'map');
      const alpha = state === 'dim' ? 0.15 : 1;
      const r = 0.9 * n.size;
      if (state === 'lit' || n.kind === 'cluster') batches.circle('halo', `${colour}33`, alpha, n.x, n.y, 1.9 * r);
      batches.circle('dot', colour, alpha, n.x, n.y, r);
      if (drawn.current.labelled.has(n.id) || state === 'lit') {
        const px = Math.max(2.4, (n.kind === 'cluster' ? 13 : 11) / scale);
        batches.label(px, alpha, cutLabel(n.label, 35), n.x, n.y + r + 2 / scale);
      }
    });
    g.onRenderFramePost((ctx) => batches.paint(ctx, dark ? 'rgba(232,237,243,0.92)' : 'rgba(16,24,40,0.85)'));
    g.nodePointerAreaPaint((n, paint, ctx) => {
        if (typeof n.x !== 'number' || typeof n.y !== 'number') return;
        ctx.fillStyle = paint;
        ctx.beginPath();
        ctx.arc(n.x, n.y, Math.max(3, n.size), 0, 2 * Math.PI);
        ctx.fill();
      })
      // Links answer no pointer, so the hover canvas skips them: a link's
      // unique colour made it one stroke of its own there.
      .linkPointerAreaPaint(() => undefined)
      // Links wholly beside the view cost strokes and dashes all the same; the
      // library leaves them out when they are not visible.
      .linkVisibility((l) => linkInView(view, l.source, l.target))
      .linkColor((l) => {
        const rgb = dark ? '200,215,235' : '71,84,103';
        const h = latest.current.highlight;
        const alpha = h
          ? h.has(endId(l.source)) && h.has(endId(l.target))
            ? 0.85
            : 0.05
          : l.kind === 'lane'
            ? 0.45
            : 0.22;
        return `rgba(${rgb},${l.kind === 'similar' ? alpha * dashCover(scale) : alpha})`;
      })
      .linkWidth((l) => (l.kind === 'lane' ? Math.min(4, 0.6 + Math.log2(1 + l.weight)) : 0.6))
      .linkLineDash((l) => (l.kind === 'similar' ? similarDash(scale) : null));
  };

  // A new graph: positions from the saved layout, forces for its level, then the camera.
  useEffect(() => {
    const g = fg.current;
    if (!g) return;
    for (const id of timers.current) clearTimeout(id);
    timers.current = [];
    const key = layoutStorageKey(props.layoutKey, '2d');
    const before = new Map(drawn.current.nodes.map((n) => [n.id, n]));
    const nodes = props.graph.nodes.map((n) => ({ ...n }));
    const links = props.graph.links.map((l) => ({ ...l, source: endId(l.source), target: endId(l.target) }));
    const complete = applyLayout(nodes, safeLayout(key), before, '2d');
    const galaxy = hasClusters(props.graph);
    drawn.current = { nodes, labelled: labelledIds(props.graph, 40), galaxy };
    const settings = forceSettings('2d', galaxy, complete);
    (g.d3Force('charge') as unknown as ChargeForce | undefined)?.strength(settings.charge).theta(settings.theta);
    (g.d3Force('link') as unknown as LinkForce | undefined)?.distance((l) => linkDistance(settings, l.kind));
    g.d3Force('center', null);
    g.d3Force('gravity', gravityForce(settings.gravity));
    // The layout ends by its tick count, not by the libraries' own time limit.
    g.d3AlphaDecay(settings.alphaDecay).cooldownTicks(settings.cooldownTicks).cooldownTime(Infinity);
    g.onEngineStop(() => {
      saveLayoutSafely(key, nodes);
      if (!complete && !latest.current.focusId) camera.current.fit();
    });
    g.graphData({ nodes, links });
    if (nodes.length > 0) {
      // The flat map's box is read from the nodes themselves, placed from the start.
      settleThenLand(later, () => fg.current?.getGraphBbox(), complete, () => true, () => {
        const focus = latest.current.focusId;
        if (focus && nodes.some((n) => n.id === focus)) camera.current.flyTo(focus);
        else camera.current.fit();
      });
    }
  }, [props.graph, props.layoutKey]);

  useEffect(() => {
    fg.current?.width(props.width).height(props.height);
  }, [props.width, props.height]);

  useEffect(() => {
    const g = fg.current;
    if (g) styleAccessors(g);
  }, [props.highlight, props.focusId]);

  return <div ref={box} className="graph-map-2d" style={{ width: props.width, height: props.height }} />;
});

function safeLayout(key: string) {
  try {
    return loadLayout(window.localStorage, key);
  } catch {
    return new Map<string, number[]>();
  }
}

function saveLayoutSafely(key: string, nodes: readonly ViewNode[]) {
  try {
    saveLayout(window.localStorage, key, nodes, '2d');
  } catch {
    // Without storage the layout simply runs again next time.
  }
}
