// The galaxy in 3D: the 3d-force-graph library on three, with a star field,
// bloom, glowing sprites and an animation loop that sleeps when nothing moves.
import { forwardRef, useEffect, useImperativeHandle, useRef } from 'react';
import ForceGraph3D, { type ForceGraph3DInstance } from '3d-force-graph';
import {
  AdditiveBlending,
  BufferAttribute,
  BufferGeometry,
  CanvasTexture,
  Color,
  DynamicDrawUsage,
  Group,
  LineBasicMaterial,
  LineSegments,
  MOUSE,
  Mesh,
  Points,
  ShaderMaterial,
  Sprite,
  SpriteMaterial,
  SRGBColorSpace,
  UnsignedByteType,
  Vector2,
  Vector3,
  WebGLRenderTarget,
  type PerspectiveCamera,
  type Texture,
} from 'three';
import { UnrealBloomPass } from 'three/examples/jsm/postprocessing/UnrealBloomPass.js';
import { OutputPass } from 'three/examples/jsm/postprocessing/OutputPass.js';
import { GlowOutputPass, LeanBloomPass } from './leanBloom';
import {
  DOUBLE_CLICK_MS,
  applyLayout,
  cutLabel,
  endId,
  forceSettings,
  gravityForce,
  hasClusters,
  highlightState,
  isSoftwareRenderer,
  labelledIds,
  layoutStorageKey,
  linkDistance,
  loadLayout,
  mulberry32,
  nearestNode,
  nodeColor,
  saveLayout,
  settleThenLand,
  sleepyLoop,
  type CameraHandle,
  type RendererProps,
  type ViewLink,
  type ViewNode,
} from './model';

type DrawLink = Omit<ViewLink, 'source' | 'target'> & { source: string | ViewNode; target: string | ViewNode };
type Instance = ForceGraph3DInstance<ViewNode, DrawLink>;

interface OrbitLike {
  target: Vector3;
  enableZoom: boolean;
  screenSpacePanning: boolean;
  mouseButtons: { LEFT?: MOUSE | null; MIDDLE?: MOUSE | null; RIGHT?: MOUSE | null };
  update: () => void;
}

const STAR_COUNT = 2600;
const STAR_SEED = 20261203;
const LINK_RGB: Record<string, string> = { lane: '116,205,199', similar: '196,177,255', quote: '255,244,214' };
const LINK_ALPHA: Record<string, number> = { lane: 0.38, similar: 0.14 };

// On a software renderer the context's multisampling never reaches the picture
// (the scene is drawn into the composer's own targets) but its resolve costs a
// full-screen pass each frame, so it is left off there.
function makeGraph(element: HTMLElement, software: boolean): Instance {
  return new ForceGraph3D(element, {
    controlType: 'orbit',
    rendererConfig: { antialias: !software, alpha: false, powerPreference: 'high-performance' },
  }) as unknown as Instance;
}

let softwareGl: boolean | null = null;
/** Whether WebGL here runs on the processor; asked once, on a throwaway context. */
function onSoftwareGl(): boolean {
  if (softwareGl !== null) return softwareGl;
  softwareGl = false;
  try {
    const canvas = document.createElement('canvas');
    const gl = canvas.getContext('webgl2') ?? canvas.getContext('webgl');
    if (gl) {
      const info = gl.getExtension('WEBGL_debug_renderer_info');
      softwareGl = isSoftwareRenderer(String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER)));
      gl.getExtension('WEBGL_lose_context')?.loseContext();
    }
  } catch {
    // The renderer's own context creation reports the failure.
  }
  return softwareGl;
}

// The scene in a byte target stored as sRGB instead of half floats: the same
// linear blending (the rasterizer encodes and decodes), at a fraction of a
// software rasterizer's cost per pixel. Only values above 1 are lost, and the
// output clamps those anyway.
function byteTarget(width: number, height: number): WebGLRenderTarget {
  const target = new WebGLRenderTarget(width, height, { type: UnsignedByteType, colorSpace: SRGBColorSpace });
  target.texture.generateMipmaps = false;
  return target;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** The star field: fixed by its seed, twinkling unless motion is reduced. */
export function starField(reducedMotion: boolean): Points {
  const random = mulberry32(STAR_SEED);
  const positions = new Float32Array(STAR_COUNT * 3);
  const sizes = new Float32Array(STAR_COUNT);
  const phases = new Float32Array(STAR_COUNT);
  const warmth = new Float32Array(STAR_COUNT);
  for (let i = 0; i < STAR_COUNT; i++) {
    const u = random() * 2 - 1;
    const theta = random() * 2 * Math.PI;
    const r = random();
    const s = Math.sqrt(1 - u * u);
    const d = 1800 * (1 + r * 1.4);
    positions.set([d * s * Math.cos(theta), d * s * Math.sin(theta), d * u], i * 3);
    sizes[i] = r > 0.97 ? 3.2 : r > 0.85 ? 2.2 : 1.3;
    phases[i] = r;
    warmth[i] = random() > 0.8 ? r : 0;
  }
  const geometry = new BufferGeometry();
  geometry.setAttribute('position', new BufferAttribute(positions, 3));
  geometry.setAttribute('size', new BufferAttribute(sizes, 1));
  geometry.setAttribute('phase', new BufferAttribute(phases, 1));
  geometry.setAttribute('warmth', new BufferAttribute(warmth, 1));
  const material = new ShaderMaterial({
    uniforms: {
      time: { value: 0 },
      twinkle: { value: reducedMotion ? 0 : 1 },
      pixelRatio: { value: Math.min(2, window.devicePixelRatio || 1) },
    },
    vertexShader: `
      attribute float size;
      attribute float phase;
      attribute float warmth;
      uniform float time;
      uniform float twinkle;
      uniform float pixelRatio;
      varying float vBright;
      varying float vWarmth;
      void main() {
        vBright = 1.0 - 0.45 * twinkle * (0.5 + 0.5 * sin(time * (0.6 + phase) + 40.0 * phase));
        vWarmth = warmth;
        gl_PointSize = size * pixelRatio;
        gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
      }`,
    fragmentShader: `
      varying float vBright;
      varying float vWarmth;
      void main() {
        float core = smoothstep(0.5, 0.0, length(gl_PointCoord - vec2(0.5)));
        vec3 colour = mix(vec3(0.72, 0.86, 1.0), vec3(1.0, 0.86, 0.7), vWarmth);
        gl_FragColor = vec4(colour, core * core * vBright * 0.85);
      }`,
    transparent: true,
    depthWrite: false,
    blending: AdditiveBlending,
  });
  const points = new Points(geometry, material);
  points.renderOrder = -1;
  points.frustumCulled = false;
  return points;
}

let glow: Texture | null = null;
function glowTexture(): Texture {
  if (glow) return glow;
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 128;
  const ctx = canvas.getContext('2d');
  if (ctx) {
    const g = ctx.createRadialGradient(64, 64, 0, 64, 64, 64);
    g.addColorStop(0, 'rgba(255,255,255,1)');
    g.addColorStop(0.18, 'rgba(255,255,255,0.95)');
    g.addColorStop(0.32, 'rgba(255,255,255,0.45)');
    g.addColorStop(0.6, 'rgba(255,255,255,0.08)');
    g.addColorStop(1, 'rgba(255,255,255,0)');
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, 128, 128);
  }
  glow = new CanvasTexture(canvas);
  return glow;
}

const STATE_ALPHA = { dim: 0.12, lit: 1, normal: 0.85 } as const;

// Every node's glow in one draw: a software renderer pays per draw call, and
// per instance of an instanced draw, far more than for the pixels a glow
// covers. Four corners per node in one plain geometry; the vertex shader is
// the sprite's own (a camera-facing quad scaled in world units).
interface StarLayer {
  mesh: Mesh<BufferGeometry, ShaderMaterial>;
  offsets: BufferAttribute;
  alphas: BufferAttribute;
}

const CORNERS = [-0.5, -0.5, 0.5, -0.5, 0.5, 0.5, -0.5, 0.5];

function starLayer(nodes: readonly ViewNode[], state: (n: ViewNode) => keyof typeof STATE_ALPHA): StarLayer {
  const count = nodes.length;
  const corners = new Float32Array(count * 8);
  const scales = new Float32Array(count * 4);
  const tints = new Float32Array(count * 12);
  const offsets = new BufferAttribute(new Float32Array(count * 12), 3);
  offsets.setUsage(DynamicDrawUsage);
  const alphas = new BufferAttribute(new Float32Array(count * 4), 1);
  const index: number[] = [];
  const colour = new Color();
  nodes.forEach((n, i) => {
    corners.set(CORNERS, i * 8);
    colour.set(nodeColor(n.kind, n.cluster, 'space'));
    const alpha = STATE_ALPHA[state(n)];
    for (let k = 0; k < 4; k++) {
      scales[i * 4 + k] = 2.8 * n.size;
      tints.set([colour.r, colour.g, colour.b], (i * 4 + k) * 3);
      alphas.array[i * 4 + k] = alpha;
    }
    const v = i * 4;
    index.push(v, v + 1, v + 2, v, v + 2, v + 3);
  });
  const geometry = new BufferGeometry();
  // Positions are the node centres; the corners spread them on screen.
  geometry.setAttribute('position', offsets);
  geometry.setAttribute('corner', new BufferAttribute(corners, 2));
  geometry.setAttribute('scale', new BufferAttribute(scales, 1));
  geometry.setAttribute('tint', new BufferAttribute(tints, 3));
  geometry.setAttribute('alpha', alphas);
  geometry.setIndex(index);
  const material = new ShaderMaterial({
    uniforms: { map: { value: glowTexture() } },
    vertexShader: `
      attribute vec2 corner;
      attribute float scale;
      attribute vec3 tint;
      attribute float alpha;
      varying vec2 vUv;
      varying vec4 vColour;
      void main() {
        vUv = corner + 0.5;
        vColour = vec4(tint, alpha);
        vec4 mvPosition = modelViewMatrix * vec4(position, 1.0);
        mvPosition.xy += corner * scale;
        gl_Position = projectionMatrix * mvPosition;
      }`,
    fragmentShader: `
      uniform sampler2D map;
      varying vec2 vUv;
      varying vec4 vColour;
      void main() {
        gl_FragColor = vColour * texture2D(map, vUv);
        #include <tonemapping_fragment>
        #include <colorspace_fragment>
      }`,
    transparent: true,
    depthWrite: false,
    blending: AdditiveBlending,
  });
  const mesh = new Mesh(geometry, material);
  mesh.frustumCulled = false;
  return { mesh, offsets, alphas };
}

// The nodes' own objects only answer the pointer; the glow is drawn by the layer.
const pickMaterial = new SpriteMaterial({ transparent: true, depthWrite: false });

function labelSprite(text: string): Sprite | null {
  const canvas = document.createElement('canvas');
  const ctx = canvas.getContext('2d');
  if (!ctx) return null;
  const font = '500 44px system-ui, sans-serif';
  ctx.font = font;
  const label = cutLabel(text, 41);
  canvas.width = Math.ceil(ctx.measureText(label).width) + 24;
  canvas.height = 64;
  ctx.font = font;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.shadowColor = 'rgba(0,0,0,0.85)';
  ctx.shadowBlur = 8;
  ctx.fillStyle = 'rgba(232,237,243,0.92)';
  ctx.fillText(label, canvas.width / 2, 32);
  const texture = new CanvasTexture(canvas);
  const sprite = new Sprite(new SpriteMaterial({ map: texture, transparent: true, depthWrite: false, opacity: 0.92 }));
  sprite.userData.aspect = canvas.width / canvas.height;
  return sprite;
}

interface Drawn {
  nodes: ViewNode[];
  stars: StarLayer | null;
  labels: Map<string, Sprite>;
}

export const GalaxyRenderer3D = forwardRef<CameraHandle, RendererProps>(function GalaxyRenderer3D(props, ref) {
  const box = useRef<HTMLDivElement>(null);
  const fg = useRef<Instance | null>(null);
  const latest = useRef(props);
  latest.current = props;
  const drawn = useRef<Drawn>({ nodes: [], stars: null, labels: new Map() });
  const fitDistance = useRef(0);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const settling = useRef(false);
  // A landing to come; `made` once this graph's node objects exist, `placed`
  // once a frame has drawn them where their nodes are.
  const landing = useRef(false);
  const made = useRef(false);
  const placed = useRef(false);
  const lastBackground = useRef(0);
  const bloom = useRef<UnrealBloomPass | null>(null);
  const stars = useRef<Points | null>(null);

  const later = (ms: number, run: () => void) => {
    const id = setTimeout(() => {
      timers.current = timers.current.filter((x) => x !== id);
      run();
    }, ms);
    timers.current.push(id);
  };

  const loop = useRef(
    sleepyLoop({
      now: () => performance.now(),
      later: (ms, run) => {
        const id = setTimeout(run, ms);
        return () => clearTimeout(id);
      },
      resume: () => fg.current?.resumeAnimation(),
      pause: () => fg.current?.pauseAnimation(),
      busy: () => settling.current || landing.current,
    }),
  );
  const wake = (ms = 1600) => {
    if (fg.current) loop.current.wake(ms);
  };

  const controls = () => fg.current?.controls() as OrbitLike | undefined;

  const report = () => {
    const g = fg.current;
    const c = controls();
    if (!g || !c) return;
    const target = c.target;
    latest.current.onZoom({
      distance: g.camera().position.distanceTo(target),
      fitDistance: fitDistance.current,
      nearestId: nearestNode(drawn.current.nodes, target.x, target.y, target.z),
    });
  };

  const camera = useRef<CameraHandle>({
    fit: () => {
      const g = fg.current;
      if (!g) return;
      const ms = latest.current.reducedMotion ? 0 : 600;
      g.zoomToFit(ms, 70);
      wake(ms + 900);
      later(ms + 60, () => {
        const c = controls();
        if (fg.current && c) fitDistance.current = fg.current.camera().position.distanceTo(c.target);
      });
    },
    flyTo: (id) => {
      const g = fg.current;
      const node = drawn.current.nodes.find((n) => n.id === id);
      if (!g || !node || typeof node.x !== 'number' || typeof node.y !== 'number') return;
      const p = new Vector3(node.x, node.y, node.z ?? 0);
      const dir = p.length() <= 1 ? new Vector3(0, 0, 1) : p.clone().normalize();
      const distance = node.kind === 'cluster' ? 9 * node.size + 60 : 12 * node.size + 46;
      const to = p.clone().add(dir.multiplyScalar(distance));
      g.cameraPosition({ x: to.x, y: to.y, z: to.z }, { x: p.x, y: p.y, z: p.z }, latest.current.reducedMotion ? 0 : 800);
      wake(1500);
    },
    zoomBy: (factor, animated) => {
      const g = fg.current;
      const c = controls();
      if (!g || !c) return;
      const cam = g.camera().position;
      const target = c.target.clone();
      const offset = cam.clone().sub(target);
      const distance = clamp(offset.length() / factor, 6, 9000);
      const to = target.clone().add(offset.normalize().multiplyScalar(distance));
      g.cameraPosition({ x: to.x, y: to.y, z: to.z }, { x: target.x, y: target.y, z: target.z }, animated ? 260 : 0);
      wake();
      if (animated) later(280, report);
      else report();
    },
    align: () => {
      const g = fg.current;
      const c = controls();
      if (!g || !c) return;
      const target = c.target.clone();
      const distance = g.camera().position.distanceTo(target);
      g.camera().up.set(0, 1, 0);
      g.cameraPosition({ x: target.x, y: target.y, z: target.z + distance }, { x: target.x, y: target.y, z: target.z }, 600);
      wake(1200);
    },
  });
  useImperativeHandle(ref, () => camera.current, []);

  useEffect(() => {
    const element = box.current;
    if (!element) return;
    // A context that cannot be made throws here, into the view's boundary.
    const software = onSoftwareGl();
    const g = makeGraph(element, software)
      .backgroundColor('#000000')
      .showNavInfo(false)
      .enableNodeDrag(false)
      .warmupTicks(0)
      .nodeLabel(() => '')
      .d3VelocityDecay(0.35)
      // All links are one line set of our own (below): one draw call instead of thousands.
      .linkVisibility(false)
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
      })
      .onEngineTick(() => {
        settling.current = true;
        placeLinks();
        placeStars();
      });
    fg.current = g;
    const c = g.controls() as OrbitLike;
    c.enableZoom = false;
    c.screenSpacePanning = true;
    c.mouseButtons.LEFT = MOUSE.PAN;
    const press = (e: PointerEvent) => {
      c.mouseButtons.LEFT = e.altKey ? MOUSE.ROTATE : MOUSE.PAN;
      wake();
    };
    const move = () => wake();
    element.addEventListener('pointerdown', press, { capture: true });
    element.addEventListener('pointermove', move);
    element.addEventListener('wheel', move, { passive: true });

    const sky = starField(latest.current.reducedMotion);
    stars.current = sky;
    g.scene().add(sky);
    const started = performance.now();
    // Drawn every frame, after the node objects have moved: the frame hook.
    sky.onBeforeRender = () => {
      (sky.material as ShaderMaterial).uniforms.time.value = (performance.now() - started) / 1000;
      if (made.current) placed.current = true;
      loop.current.frame();
    };
    const composer = g.postProcessingComposer();
    const view = new Vector2(latest.current.width || 1, latest.current.height || 1);
    let pass: UnrealBloomPass;
    if (software) {
      // Pixels are the cost there: a sharper screen gets the picture at its layout size.
      g.renderer().setPixelRatio(1);
      composer.setPixelRatio(1);
      (sky.material as ShaderMaterial).uniforms.pixelRatio.value = 1;
      const size = g.renderer().getDrawingBufferSize(new Vector2());
      composer.reset(byteTarget(size.x, size.y));
      const lean = new LeanBloomPass(view, 0.55, 0.35, 0.35);
      composer.addPass(lean);
      composer.addPass(new GlowOutputPass(lean.glow));
      pass = lean;
    } else {
      pass = new UnrealBloomPass(view, 0.55, 0.35, 0.35);
      composer.addPass(pass);
      composer.addPass(new OutputPass());
    }
    bloom.current = pass;
    const lines = new LineSegments(new BufferGeometry(), new LineBasicMaterial({ vertexColors: true, transparent: true, depthWrite: false }));
    lines.frustumCulled = false;
    linkLines.current = lines;
    g.scene().add(lines);
    wake();
    return () => {
      for (const id of timers.current) clearTimeout(id);
      timers.current = [];
      loop.current.stop();
      element.removeEventListener('pointerdown', press, { capture: true });
      element.removeEventListener('pointermove', move);
      element.removeEventListener('wheel', move);
      releaseLabels();
      releaseStars();
      lines.geometry.dispose();
      lines.material.dispose();
      sky.geometry.dispose();
      (sky.material as ShaderMaterial).dispose();
      pass.dispose();
      g.pauseAnimation();
      g.renderer().dispose();
      g._destructor();
      element.replaceChildren();
      fg.current = null;
    };
  }, []);

  const releaseLabels = () => {
    for (const s of drawn.current.labels.values()) {
      s.material.map?.dispose();
      s.material.dispose();
    }
    drawn.current.labels.clear();
  };

  const stateOf = (n: ViewNode) => highlightState(n.id, latest.current.highlight, latest.current.focusId);

  const linkLines = useRef<LineSegments<BufferGeometry, LineBasicMaterial> | null>(null);
  const linkEnds = useRef<{ links: DrawLink[]; byId: Map<string, ViewNode> }>({ links: [], byId: new Map() });

  const placeLinks = () => {
    const lines = linkLines.current;
    if (!lines) return;
    const { links, byId } = linkEnds.current;
    const attr = lines.geometry.getAttribute('position') as BufferAttribute | undefined;
    if (!attr || attr.count !== links.length * 2) return;
    const a = attr.array as Float32Array;
    links.forEach((l, i) => {
      const s = byId.get(endId(l.source));
      const t = byId.get(endId(l.target));
      const j = i * 6;
      a[j] = s?.x ?? 0;
      a[j + 1] = s?.y ?? 0;
      a[j + 2] = s?.z ?? 0;
      a[j + 3] = t?.x ?? 0;
      a[j + 4] = t?.y ?? 0;
      a[j + 5] = t?.z ?? 0;
    });
    attr.needsUpdate = true;
    lines.geometry.computeBoundingSphere();
  };

  const placeStars = () => {
    const layer = drawn.current.stars;
    if (!layer) return;
    const a = layer.offsets.array as Float32Array;
    drawn.current.nodes.forEach((n, i) => {
      const x = n.x ?? 0;
      const y = n.y ?? 0;
      const z = n.z ?? 0;
      for (let j = i * 12; j < i * 12 + 12; j += 3) {
        a[j] = x;
        a[j + 1] = y;
        a[j + 2] = z;
      }
    });
    layer.offsets.needsUpdate = true;
  };

  const releaseStars = () => {
    const layer = drawn.current.stars;
    if (!layer) return;
    layer.mesh.removeFromParent();
    layer.mesh.geometry.dispose();
    layer.mesh.material.dispose();
    drawn.current.stars = null;
  };

  const colourLinks = () => {
    const lines = linkLines.current;
    if (!lines) return;
    const { links } = linkEnds.current;
    const h = latest.current.highlight;
    const colours = new Float32Array(links.length * 8);
    links.forEach((l, i) => {
      const alpha = h ? (h.has(endId(l.source)) && h.has(endId(l.target)) ? 0.8 : 0.03) : (LINK_ALPHA[l.kind] ?? 0.24);
      const [r, g, b] = (LINK_RGB[l.kind] ?? '200,215,235').split(',').map((v) => Number(v) / 255);
      colours.set([r, g, b, alpha, r, g, b, alpha], i * 8);
    });
    lines.geometry.setAttribute('color', new BufferAttribute(colours, 4));
  };

  // A new graph: saved positions, forces for its level, node objects, then the camera.
  useEffect(() => {
    const g = fg.current;
    if (!g) return;
    for (const id of timers.current) clearTimeout(id);
    timers.current = [];
    landing.current = false;
    made.current = false;
    placed.current = false;
    releaseLabels();
    releaseStars();
    const key = layoutStorageKey(props.layoutKey, '3d');
    const before = new Map(drawn.current.nodes.map((n) => [n.id, n]));
    const nodes = props.graph.nodes.map((n) => ({ ...n }));
    const links = props.graph.links.map((l) => ({ ...l, source: endId(l.source), target: endId(l.target) }));
    const complete = applyLayout(nodes, safeLayout(key), before, '3d');
    const galaxy = hasClusters(props.graph);
    const labelled = labelledIds(props.graph, 28);
    const planetView = nodes.some((n) => n.kind === 'quote') || nodes.length < 40;
    const labelsById = new Map<string, Sprite>();
    const layer = starLayer(nodes, stateOf);
    g.scene().add(layer.mesh);
    drawn.current = { nodes, stars: layer, labels: labelsById };
    g.nodeThreeObject((n) => {
      made.current = true;
      const group = new Group();
      const pick = new Sprite(pickMaterial);
      pick.visible = false;
      pick.scale.setScalar(2.8 * n.size);
      group.add(pick);
      if (labelled.has(n.id)) {
        const label = labelSprite(n.label);
        if (label) {
          const small = planetView && n.id !== latest.current.focusId ? 0.55 : 1;
          const h = (n.kind === 'cluster' ? 10 + 0.35 * n.size : 4.6 + 0.25 * n.size) * small;
          label.scale.set(h * (label.userData.aspect as number), h, 1);
          label.position.y = -(1.25 * n.size + 0.6 * h);
          label.material.opacity = stateOf(n) === 'dim' ? 0.12 : 0.92;
          group.add(label);
          labelsById.set(n.id, label);
        }
      }
      return group;
    });
    const settings = forceSettings('3d', galaxy, complete);
    const charge = g.d3Force('charge') as unknown as { strength: (v: number) => { theta: (t: number) => unknown } } | undefined;
    charge?.strength(settings.charge).theta(settings.theta);
    const link = g.d3Force('link') as unknown as { distance: (d: (l: DrawLink) => number) => unknown } | undefined;
    link?.distance((l) => linkDistance(settings, l.kind));
    g.d3Force('center', null);
    g.d3Force('gravity', gravityForce(settings.gravity) as never);
    // The layout ends by its tick count, not by the libraries' own time limit.
    g.d3AlphaDecay(settings.alphaDecay).cooldownTicks(settings.cooldownTicks).cooldownTime(Infinity);
    settling.current = !complete;
    g.onEngineStop(() => {
      settling.current = false;
      placeLinks();
      placeStars();
      saveLayoutSafely(key, nodes);
      if (!complete && !latest.current.focusId) camera.current.fit();
    });
    g.graphData({ nodes, links });
    linkEnds.current = { links, byId: new Map(nodes.map((n) => [n.id, n])) };
    linkLines.current?.geometry.setAttribute('position', new BufferAttribute(new Float32Array(links.length * 6), 3));
    colourLinks();
    placeLinks();
    placeStars();
    if (nodes.length > 0) {
      landing.current = true;
      const box = () => fg.current?.getGraphBbox();
      settleThenLand(later, box, complete, () => placed.current, () => {
        landing.current = false;
        const focus = latest.current.focusId;
        if (focus && nodes.some((n) => n.id === focus)) camera.current.flyTo(focus);
        else camera.current.fit();
      });
    }
    wake();
  }, [props.graph, props.layoutKey]);

  // A new highlight changes opacities; nothing is rebuilt.
  useEffect(() => {
    const g = fg.current;
    if (!g) return;
    const layer = drawn.current.stars;
    drawn.current.nodes.forEach((n, i) => {
      const state = stateOf(n);
      if (layer) (layer.alphas.array as Float32Array).fill(STATE_ALPHA[state], i * 4, i * 4 + 4);
      const label = drawn.current.labels.get(n.id);
      if (label) label.material.opacity = state === 'dim' ? 0.12 : 0.92;
    });
    if (layer) layer.alphas.needsUpdate = true;
    colourLinks();
    wake();
  }, [props.highlight, props.focusId]);

  useEffect(() => {
    const g = fg.current;
    if (!g || props.width <= 0 || props.height <= 0) return;
    g.width(props.width).height(props.height);
    bloom.current?.setSize(props.width, props.height);
    wake();
  }, [props.width, props.height]);

  // A panel on the right hides part of the picture; the picture moves left by half of it.
  useEffect(() => {
    const g = fg.current;
    if (!g) return;
    const cam = g.camera() as PerspectiveCamera;
    if (props.insetRight > 0) cam.setViewOffset(props.width, props.height, props.insetRight / 2, 0, props.width, props.height);
    else cam.clearViewOffset();
    wake();
  }, [props.insetRight, props.width, props.height]);

  useEffect(() => {
    const sky = stars.current;
    if (sky) (sky.material as ShaderMaterial).uniforms.twinkle.value = props.reducedMotion ? 0 : 1;
  }, [props.reducedMotion]);

  return <div ref={box} className="galaxy-3d" data-renderer="3d" style={{ width: props.width, height: props.height }} />;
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
    saveLayout(window.localStorage, key, nodes, '3d');
  } catch {
    // Without storage the layout simply runs again next time.
  }
}
