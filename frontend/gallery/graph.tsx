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
// a renderer that sleeps because nothing moves adds none. Beside them, the
// draw calls of each frame (WebGL draws, or canvas fills and strokes).
const frames: number[] = [];
const calls: number[] = [];
let last = 0;
let drew = false;
let draws = 0;
let errors: string[] = [];
// A WebGL draw or a canvas wipe marks a frame as drawn; draws and canvas
// fills and strokes are counted.
const noteDrawing = <T extends object>(proto: T | undefined, names: string[], marks: boolean) => {
  if (!proto) return;
  for (const name of names) {
    const real = (proto as Record<string, unknown>)[name];
    if (typeof real !== 'function') continue;
    (proto as Record<string, unknown>)[name] = function (this: unknown, ...args: unknown[]) {
      if (marks) drew = true;
      if (name !== 'clearRect') draws++;
      return (real as (...a: unknown[]) => unknown).apply(this, args);
    };
  }
};
noteDrawing(window.WebGL2RenderingContext?.prototype, ['drawArrays', 'drawElements'], true);
noteDrawing(window.WebGLRenderingContext?.prototype, ['drawArrays', 'drawElements'], true);
noteDrawing(window.CanvasRenderingContext2D?.prototype, ['clearRect'], true);
noteDrawing(window.CanvasRenderingContext2D?.prototype, ['fill', 'stroke', 'fillText'], false);
const tick = (now: number) => {
  if (last > 0 && drew) {
    frames.push(now - last);
    calls.push(draws);
  }
  drew = false;
  draws = 0;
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
  takeCalls: () => calls.splice(0),
  takeErrors: () => {
    const out = errors;
    errors = [];
    return out;
  },
  zoomBy: (f: number) => camera.current?.zoomBy(f, true),
  flyTo: (id: string) => camera.current?.flyTo(id),
  fit: () => camera.current?.fit(),
};
