// A test-only page: one graph renderer with a fixed fixture, driven by the
// benchmark through window.graphBench. Built only by vite.gallery.config.ts.
import { createRef } from 'react';
import { createRoot } from 'react-dom/client';
import { GalaxyRenderer3D } from '../src/brain/graph/GalaxyRenderer3D';
import { GraphMap2D } from '../src/brain/graph/GraphMap2D';
import { benchGraph } from '../src/brain/graph/benchGraph';
import type { CameraHandle } from '../src/brain/graph/model';

const params = new URLSearchParams(location.search);
const renderer = params.get('renderer') === '3d' ? '3d' : '2d';
const nodes = Number(params.get('nodes') ?? 2000);
const links = Number(params.get('links') ?? 6000);

// Frame times: the gaps between animation frames in which the renderer drew;
// a renderer that sleeps because nothing moves adds none.
const frames: number[] = [];
let last = 0;
let drew = false;
let errors: string[] = [];
const noteDrawing = <T extends object>(proto: T | undefined, names: string[]) => {
  if (!proto) return;
  for (const name of names) {
    const real = (proto as Record<string, unknown>)[name];
    if (typeof real !== 'function') continue;
    (proto as Record<string, unknown>)[name] = function (this: unknown, ...args: unknown[]) {
      drew = true;
      return (real as (...a: unknown[]) => unknown).apply(this, args);
    };
  }
};
noteDrawing(window.WebGL2RenderingContext?.prototype, ['drawArrays', 'drawElements']);
noteDrawing(window.WebGLRenderingContext?.prototype, ['drawArrays', 'drawElements']);
noteDrawing(window.CanvasRenderingContext2D?.prototype, ['clearRect']);
const tick = (now: number) => {
  if (last > 0 && drew) frames.push(now - last);
  drew = false;
  last = now;
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
window.addEventListener('error', (e) => errors.push(String(e.message)));

const camera = createRef<CameraHandle>();
const graph = benchGraph(nodes, links);
const Renderer = renderer === '3d' ? GalaxyRenderer3D : GraphMap2D;
const noop = () => undefined;
createRoot(document.getElementById('root')!).render(
  <Renderer
    ref={camera}
    graph={graph}
    layoutKey={`bench-${nodes}-${links}`}
    width={1200}
    height={800}
    highlight={null}
    focusId={null}
    insetRight={0}
    reducedMotion={false}
    onNodeClick={noop}
    onNodeHover={noop}
    onBackgroundClick={noop}
    onBackgroundDoubleClick={noop}
    onZoom={noop}
  />,
);

declare global {
  interface Window {
    graphBench: unknown;
  }
}

window.graphBench = {
  renderer,
  nodeIds: graph.nodes.map((n) => n.id),
  takeFrames: () => {
    const out = frames.splice(0);
    last = 0;
    return out;
  },
  takeErrors: () => {
    const out = errors;
    errors = [];
    return out;
  },
  zoomBy: (f: number) => camera.current?.zoomBy(f, true),
  flyTo: (id: string) => camera.current?.flyTo(id),
  fit: () => camera.current?.fit(),
};
