// The graph model under the galaxy and the connections: levels, the graph
// drawn at each level, sizes, colours, highlights and saved layouts.
import { useCallback, useState } from 'react';
import type { IconName } from '../../kit/icons';

export type ViewKind =
  | 'topic'
  | 'person'
  | 'organization'
  | 'decision'
  | 'task'
  | 'recording'
  | 'document'
  | 'cluster'
  | 'quote';

export const CORE_KINDS: readonly ViewKind[] = ['topic', 'person', 'organization', 'decision', 'task'];
export const MAX_NODES = 1500;
export const MAX_QUOTES = 24;
export const MAX_LAYOUTS = 24;

export interface GraphAnswerNode {
  id: string;
  kind: string;
  label: string;
  weight: number;
  cluster: number | null;
  sourceIds: string[];
  updatedMs: number;
}

export interface GraphAnswer {
  nodes: GraphAnswerNode[];
  edges: { id: string; source: string; target: string; kind: string; weight: number }[];
  clusters: { id: number; label: string; size: number }[];
}

export interface ViewNode {
  id: string;
  kind: ViewKind;
  label: string;
  weight: number;
  cluster: number | null;
  size: number;
  sourceIds: string[];
  updatedMs: number;
  start?: number | null;
  heading?: string | null;
  sourceKind?: string;
  x?: number;
  y?: number;
  z?: number;
}

type End = string | { id: string };

export interface ViewLink {
  id: string;
  source: End;
  target: End;
  kind: string;
  weight: number;
}

export interface ViewGraph {
  nodes: ViewNode[];
  links: ViewLink[];
}

export interface LevelStep {
  level: 'galaxy' | 'system' | 'planet';
  label: string;
  clusterId?: number;
  focusId?: string;
}

export interface PlanetQuote {
  text: string;
  sourceId: string;
  sourceKind: string;
  start: number | null;
  heading: string | null;
}

/** A small, fast, seeded generator: the same seed draws the same sky. */
export function mulberry32(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export interface SpiralDot {
  radius: number;
  angle: number;
  size: number;
  colour: string;
  tilt: number;
}

const SPIRAL_COLOURS = ['#74cdc7', '#c4b1ff', '#9cc2ff', '#6ee7b7', '#f5c26b', '#e8edf3'];

/** The dots of the learning page's three-armed spiral. */
export function spiralDots(count = 720, seed = 480): SpiralDot[] {
  const r = mulberry32(seed);
  const dots: SpiralDot[] = [];
  for (let i = 0; i < count; i++) {
    const radius = Math.sqrt(i / count) * 0.95 + r() * 0.04;
    const angle = (i % 3) * ((2 * Math.PI) / 3) + radius * 5.2 + (r() - 0.5) * 0.55;
    const s = r();
    const size = s > 0.94 ? 2.4 : s > 0.7 ? 1.5 : 1;
    const colour = SPIRAL_COLOURS[Math.min(SPIRAL_COLOURS.length - 1, Math.floor(r() * SPIRAL_COLOURS.length))];
    const tilt = (r() - 0.5) * 0.08;
    dots.push({ radius, angle, size, colour, tilt });
  }
  return dots;
}

// ---- levels ----

export function openClusterPath(path: readonly LevelStep[], clusterId: number, label: string): LevelStep[] {
  return [path[0], { level: 'system', label, clusterId }];
}

export function openNodePath(
  path: readonly LevelStep[],
  nodeId: string,
  label: string,
  cluster: number | null,
  clusters: readonly { id: number; label: string }[],
): LevelStep[] {
  const planet: LevelStep = { level: 'planet', label, focusId: nodeId };
  const rest = path.filter((s) => s.level !== 'planet');
  const known = cluster === null ? undefined : clusters.find((c) => c.id === cluster);
  if (rest.length === 1 && known) return [rest[0], { level: 'system', label: known.label, clusterId: known.id }, planet];
  return [...rest, planet];
}

export function backPath(path: readonly LevelStep[]): LevelStep[] {
  return path.length > 1 ? path.slice(0, -1) : [...path];
}

export function jumpPath(path: readonly LevelStep[], index: number): LevelStep[] {
  return path.slice(0, Math.max(1, index + 1));
}

export function levelKey(step: LevelStep): string {
  if (step.level === 'planet') return `planet:${step.focusId}`;
  if (step.level === 'system') return `system:${step.clusterId}`;
  return 'galaxy';
}

export function useSemanticLevels(rootLabel: string) {
  const [path, setPath] = useState<LevelStep[]>(() => [{ level: 'galaxy', label: rootLabel }]);
  const openCluster = useCallback((id: number, label: string) => setPath((p) => openClusterPath(p, id, label)), []);
  const openNode = useCallback(
    (id: string, label: string, cluster: number | null, clusters: readonly { id: number; label: string }[]) =>
      setPath((p) => openNodePath(p, id, label, cluster, clusters)),
    [],
  );
  const back = useCallback(() => setPath((p) => backPath(p)), []);
  const jump = useCallback((index: number) => setPath((p) => jumpPath(p, index)), []);
  const current = path[path.length - 1];
  return { path, current, level: current.level, openCluster, openNode, back, jump };
}

export interface BaseFilter {
  fromMs?: number;
  toMs?: number;
  folderId?: string;
  kinds?: string[];
}

export function levelGraphFilter(path: readonly LevelStep[], base: BaseFilter): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (base.fromMs !== undefined) out.fromMs = base.fromMs;
  if (base.toMs !== undefined) out.toMs = base.toMs;
  if (base.folderId !== undefined) out.folderId = base.folderId;
  const step = path[path.length - 1];
  if (step.level === 'planet') {
    out.focusId = step.focusId;
    out.depth = 1;
  } else {
    if (base.kinds !== undefined) out.kinds = base.kinds;
    if (step.level === 'system') out.clusterId = step.clusterId;
  }
  return out;
}

// ---- the drawn graph ----

export function nodeSize(kind: string, weight: number): number {
  const n = Math.sqrt(Math.max(0, weight));
  switch (kind) {
    case 'cluster':
      return 10 + 2.2 * n;
    case 'topic':
      return 4.5 + 1.2 * n;
    case 'person':
    case 'organization':
      return 4 + n;
    case 'decision':
    case 'task':
      return 2.6 + 0.5 * n;
    case 'quote':
      return 1.6;
    default:
      return 2.4 + 0.4 * n;
  }
}

export const KIND_COLOURS: Record<ViewKind, { space: string; map: string }> = {
  cluster: { space: '#74cdc7', map: '#1f6f72' },
  topic: { space: '#6ee7b7', map: '#12936b' },
  person: { space: '#c4b1ff', map: '#6d4bd8' },
  organization: { space: '#9cc2ff', map: '#1f5fbf' },
  decision: { space: '#f5c26b', map: '#b26a00' },
  task: { space: '#f28b82', map: '#c0392b' },
  recording: { space: '#e8edf3', map: '#475467' },
  document: { space: '#8fe0b5', map: '#167a4a' },
  quote: { space: '#fff4d6', map: '#9a5a00' },
};

export const VIEW_ICON: Record<ViewKind, IconName> = {
  cluster: 'orbit',
  topic: 'hash',
  person: 'user',
  organization: 'building',
  decision: 'flag',
  task: 'check',
  recording: 'mic',
  document: 'doc',
  quote: 'quote',
};

const GROUP_SPACE = ['#74cdc7', '#c4b1ff', '#9cc2ff', '#f5c26b', '#8fe0b5', '#f5a3cf', '#f28b82', '#e8edf3'];
const GROUP_MAP = ['#1f6f72', '#6d4bd8', '#1f5fbf', '#b26a00', '#167a4a', '#a3236a', '#c0392b', '#475467'];

export function nodeColor(kind: string, cluster: number | null, theme: 'space' | 'map'): string {
  if (kind === 'cluster' && cluster !== null && Number.isFinite(cluster)) {
    const i = Math.abs(Math.trunc(cluster)) % 8;
    return theme === 'space' ? GROUP_SPACE[i] : GROUP_MAP[i];
  }
  return (KIND_COLOURS[kind as ViewKind] ?? KIND_COLOURS.recording)[theme];
}

function convert(answer: GraphAnswer, kinds: readonly string[] | null): ViewGraph {
  const nodes = answer.nodes
    .filter((n) => kinds === null || kinds.includes(n.kind))
    .map((n): ViewNode => ({ ...n, kind: n.kind as ViewKind, size: nodeSize(n.kind, n.weight) }));
  const kept = new Set(nodes.map((n) => n.id));
  const links = answer.edges
    .filter((e) => e.source !== e.target && kept.has(e.source) && kept.has(e.target))
    .map((e) => ({ ...e }));
  return { nodes, links };
}

function cap(graph: ViewGraph, focusId: string | undefined): ViewGraph {
  if (graph.nodes.length <= MAX_NODES) return graph;
  const focus = graph.nodes.find((n) => n.id === focusId);
  const rest = graph.nodes.filter((n) => n !== focus).sort((a, b) => b.weight - a.weight);
  const nodes = (focus ? [focus, ...rest] : rest).slice(0, MAX_NODES);
  const kept = new Set(nodes.map((n) => n.id));
  return { nodes, links: graph.links.filter((l) => kept.has(endId(l.source)) && kept.has(endId(l.target))) };
}

export function buildLevelGraph(path: readonly LevelStep[], answer: GraphAnswer, quotes: readonly PlanetQuote[]): ViewGraph {
  const step = path[path.length - 1];
  if (step.level === 'galaxy') {
    if (answer.clusters.length < 2) return cap(convert(answer, answer.nodes.length < 200 ? null : CORE_KINDS), undefined);
    const clusterOf = new Map(answer.nodes.map((n) => [n.id, n.cluster]));
    const nodes: ViewNode[] = answer.clusters.map((c) => {
      const newest = answer.nodes.filter((n) => n.cluster === c.id).reduce((m, n) => Math.max(m, n.updatedMs), 0);
      return {
        id: `cluster:${c.id}`,
        kind: 'cluster',
        label: c.label,
        weight: c.size,
        cluster: c.id,
        size: nodeSize('cluster', c.size),
        sourceIds: [],
        updatedMs: newest,
      };
    });
    const counts = new Map<string, { a: number; b: number; count: number }>();
    for (const e of answer.edges) {
      const ca = clusterOf.get(e.source);
      const cb = clusterOf.get(e.target);
      if (ca == null || cb == null || ca === cb) continue;
      const [a, b] = ca < cb ? [ca, cb] : [cb, ca];
      const key = `${a}-${b}`;
      const entry = counts.get(key) ?? { a, b, count: 0 };
      entry.count++;
      counts.set(key, entry);
    }
    const links: ViewLink[] = [...counts].map(([key, { a, b, count }]) => ({
      id: `lane:${key}`,
      source: `cluster:${a}`,
      target: `cluster:${b}`,
      kind: 'lane',
      weight: count,
    }));
    return cap({ nodes, links }, undefined);
  }
  if (step.level === 'system') {
    const core = convert(answer, CORE_KINDS);
    return cap(core.nodes.length > 0 ? core : convert(answer, null), undefined);
  }
  const graph = convert(answer, null);
  const focus = graph.nodes.find((n) => n.id === step.focusId);
  if (focus) {
    quotes.slice(0, MAX_QUOTES).forEach((q, i) => {
      const id = `quote:${focus.id}:${i}`;
      graph.nodes.push({
        id,
        kind: 'quote',
        label: q.text,
        weight: 1,
        cluster: null,
        size: 1.6,
        sourceIds: [q.sourceId],
        updatedMs: 0,
        start: q.start,
        heading: q.heading,
        sourceKind: q.sourceKind,
      });
      graph.links.push({ id: `link:${id}`, source: focus.id, target: id, kind: 'quote', weight: 1 });
    });
  }
  return cap(graph, step.focusId);
}

export function endId(end: End): string {
  return typeof end === 'string' ? end : end.id;
}

export function filterGraph(graph: ViewGraph, keep?: ((n: ViewNode) => boolean) | null): ViewGraph {
  if (!keep) return graph;
  const nodes = graph.nodes.filter(keep);
  const kept = new Set(nodes.map((n) => n.id));
  return { nodes, links: graph.links.filter((l) => kept.has(endId(l.source)) && kept.has(endId(l.target))) };
}

export function neighbourSet(graph: ViewGraph, id: string): Set<string> {
  const out = new Set([id]);
  for (const l of graph.links) {
    const s = endId(l.source);
    const t = endId(l.target);
    if (s === id) out.add(t);
    if (t === id) out.add(s);
  }
  return out;
}

export function zoomLevelChange(level: LevelStep['level'], distance: number, fitDistance: number): 'in' | 'out' | null {
  if (!(fitDistance > 0) || !(distance > 0)) return null;
  const r = distance / fitDistance;
  if (level !== 'galaxy' && r > 2.4) return 'out';
  if (level !== 'planet' && r < 0.22) return 'in';
  return null;
}

export function highlightState(id: string, highlight: ReadonlySet<string> | null, focusId: string | null): 'lit' | 'normal' | 'dim' {
  if (!highlight) return id === focusId ? 'lit' : 'normal';
  return highlight.has(id) ? 'lit' : 'dim';
}

// ---- saved layouts ----

const LAYOUT_PREFIX = 'dovar.brain.layout.';

export function layoutStorageKey(layoutKey: string, mode: '3d' | '2d'): string {
  return `${LAYOUT_PREFIX}${layoutKey}:${mode}`;
}

export type SavedLayout = Map<string, number[]>;

/** Own properties holding arrays of finite numbers only; anything else reads as nothing. */
export function loadLayout(storage: Storage, key: string): SavedLayout {
  const out: SavedLayout = new Map();
  let parsed: unknown;
  try {
    const raw = storage.getItem(key);
    if (raw === null) return out;
    parsed = JSON.parse(raw);
  } catch {
    return out;
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return out;
  for (const id of Object.keys(parsed)) {
    // Such a key never round-trips through a plain object; it is not a position.
    if (id === '__proto__') continue;
    const value = (parsed as Record<string, unknown>)[id];
    if (Array.isArray(value) && value.every((v) => typeof v === 'number' && Number.isFinite(v))) out.set(id, value as number[]);
  }
  return out;
}

const round1 = (v: number) => Math.round(v * 10) / 10;

export function saveLayout(storage: Storage, key: string, nodes: readonly ViewNode[], mode: '3d' | '2d'): void {
  try {
    const others: string[] = [];
    for (let i = 0; i < storage.length; i++) {
      const k = storage.key(i);
      if (k !== null && k.startsWith(LAYOUT_PREFIX) && k !== key) others.push(k);
    }
    for (const k of others.slice(0, Math.max(0, others.length - (MAX_LAYOUTS - 1)))) storage.removeItem(k);
    const value: Record<string, number[]> = {};
    for (const n of nodes) {
      if (n.kind === 'quote' || typeof n.x !== 'number' || typeof n.y !== 'number') continue;
      value[n.id] = [round1(n.x), round1(n.y), mode === '3d' && typeof n.z === 'number' ? round1(n.z) : 0];
    }
    storage.setItem(key, JSON.stringify(value));
  } catch {
    // A full or refused storage only costs the next layout its head start.
  }
}

/**
 * Puts saved positions on a new graph, else the positions the same ids had in
 * the graph drawn before. Complete means every node had a saved position, so
 * the layout need not run again.
 */
export function applyLayout(
  nodes: ViewNode[],
  saved: SavedLayout,
  previous: ReadonlyMap<string, { x?: number; y?: number; z?: number }>,
  mode: '3d' | '2d',
): boolean {
  let complete = nodes.length > 0;
  for (const n of nodes) {
    const p = saved.get(n.id);
    if (p && p.length >= 2) {
      n.x = p[0];
      n.y = p[1];
      if (mode === '3d') n.z = p[2] ?? 0;
      continue;
    }
    complete = false;
    const old = previous.get(n.id);
    if (old && typeof old.x === 'number' && typeof old.y === 'number') {
      n.x = old.x;
      n.y = old.y;
      if (mode === '3d' && typeof old.z === 'number') n.z = old.z;
    }
  }
  return complete;
}

export interface ForceSettings {
  charge: number;
  /** The charge's Barnes–Hut accuracy: the library's 0.9 visits nearly twice the cells per tick. */
  theta: number;
  gravity: number;
  distance: Record<'lane' | 'quote' | 'similar' | 'other', number>;
  alphaDecay: number;
  cooldownTicks: number;
}

export function forceSettings(mode: '3d' | '2d', galaxy: boolean, complete: boolean): ForceSettings {
  const three = mode === '3d';
  return {
    charge: three ? (galaxy ? -520 : -60) : galaxy ? -480 : -50,
    theta: 1.2,
    gravity: galaxy ? 0.02 : 0.08,
    distance: three ? { lane: 190, quote: 16, similar: 60, other: 36 } : { lane: 170, quote: 14, similar: 32, other: 32 },
    alphaDecay: three ? 0.035 : 0.04,
    cooldownTicks: complete ? 0 : three ? 180 : 160,
  };
}

export function linkDistance(settings: ForceSettings, kind: string): number {
  return kind === 'lane' || kind === 'quote' || kind === 'similar' ? settings.distance[kind] : settings.distance.other;
}

interface Moving {
  x?: number;
  y?: number;
  z?: number;
  vx?: number;
  vy?: number;
  vz?: number;
}

/** A pull towards the origin that grows with the distance: keeps loose groups in the picture. */
export function gravityForce(strength: number) {
  let nodes: Moving[] = [];
  const force = (alpha: number) => {
    const k = strength * alpha;
    for (const n of nodes) {
      if (typeof n.x === 'number') n.vx = (n.vx ?? 0) - n.x * k;
      if (typeof n.y === 'number') n.vy = (n.vy ?? 0) - n.y * k;
      if (typeof n.z === 'number') n.vz = (n.vz ?? 0) - n.z * k;
    }
  };
  force.initialize = (list: Moving[]) => {
    nodes = list;
  };
  return force;
}

/** True when the box spans something and every corner is a number. */
export function usableBox(box: { x: [number, number]; y: [number, number]; z?: [number, number] } | null | undefined): boolean {
  if (!box) return false;
  const values = [...box.x, ...box.y, ...(box.z ?? [])];
  if (!values.every((v) => Number.isFinite(v))) return false;
  return box.x[1] - box.x[0] > 0 || box.y[1] - box.y[0] > 0 || (box.z ? box.z[1] - box.z[0] > 0 : false);
}

/**
 * After new data the layout needs a moment before its box spans anything:
 * look every 120 ms (at most 12 times), then land (fly to the focus or fit).
 * Until a frame has placed the node objects their box is only their own size
 * at the origin, so the looking starts once `placed` says so, however long
 * the first frame takes.
 */
export function settleThenLand(
  later: (ms: number, run: () => void) => void,
  box: () => Parameters<typeof usableBox>[0],
  complete: boolean,
  placed: () => boolean,
  land: () => void,
): void {
  let tries = 0;
  const settle = () => {
    if (!placed()) {
      later(120, settle);
      return;
    }
    tries++;
    if (usableBox(box()) || tries >= 12) {
      land();
      return;
    }
    later(120, settle);
  };
  later(complete ? 120 : 700, settle);
}

export interface LoopDriver {
  now: () => number;
  /** Runs `run` after `ms`; the answer cancels it. */
  later: (ms: number, run: () => void) => () => void;
  resume: () => void;
  pause: () => void;
  /** Something that moves by itself (the layout, a landing still to come). */
  busy: () => boolean;
}

export interface SleepyLoop {
  /** Frames for `ms` from now at least; an earlier, longer wake is kept. */
  wake: (ms: number) => void;
  /** Called as each frame is drawn. */
  frame: () => void;
  stop: () => void;
}

const RECHECK_MS = 100;

/**
 * Frames cost power: the render loop runs only while something moves. It
 * sleeps once the wake time has passed and two frames were drawn after it,
 * for a camera move steps after each picture: its end shows one frame after
 * the first frame past it, which on a slow renderer comes long after the time.
 */
export function sleepyLoop(d: LoopDriver): SleepyLoop {
  let until = -Infinity;
  let after = 0;
  let cancel: (() => void) | null = null;
  const check = () => {
    cancel = null;
    if (d.busy() || d.now() < until || after < 2) {
      cancel = d.later(Math.max(RECHECK_MS, until - d.now()), check);
      return;
    }
    d.pause();
  };
  return {
    wake: (ms) => {
      const end = d.now() + ms;
      if (end > until) {
        until = end;
        after = 0;
      }
      d.resume();
      cancel?.();
      cancel = d.later(Math.max(0, until - d.now()), check);
    },
    frame: () => {
      if (d.now() >= until) after++;
    },
    stop: () => {
      cancel?.();
      cancel = null;
    },
  };
}

/** Cluster nodes mean the galaxy level: labels and forces differ there. */
export function hasClusters(graph: ViewGraph): boolean {
  return graph.nodes.some((n) => n.kind === 'cluster');
}

/** The non-quote node nearest to a point. */
export function nearestNode(nodes: readonly ViewNode[], x: number, y: number, z = 0): string | null {
  let best: string | null = null;
  let bestD = Infinity;
  for (const n of nodes) {
    if (n.kind === 'quote' || typeof n.x !== 'number' || typeof n.y !== 'number') continue;
    const d = (n.x - x) ** 2 + (n.y - y) ** 2 + ((n.z ?? 0) - z) ** 2;
    if (d < bestD) {
      bestD = d;
      best = n.id;
    }
  }
  return best;
}

/** The ids that carry a label: every node at the galaxy, else the heaviest non-quote nodes. */
export function labelledIds(graph: ViewGraph, count: number): Set<string> {
  if (hasClusters(graph)) return new Set(graph.nodes.map((n) => n.id));
  return new Set(
    graph.nodes
      .filter((n) => n.kind !== 'quote')
      .sort((a, b) => b.weight - a.weight)
      .slice(0, count)
      .map((n) => n.id),
  );
}

export function cutLabel(label: string, keep: number): string {
  return label.length > keep + 1 ? `${label.slice(0, keep)}…` : label;
}

export interface RelatedConnection {
  node: GraphAnswerNode;
  reason: string;
}

/** The star system of one recording: the recording in the middle, its connections around it. */
export function localSystem(vorgang: { id: string; title: string; recordedMs: number }, related: readonly GraphAnswerNode[]): ViewGraph {
  const centre: ViewNode = {
    id: vorgang.id,
    kind: 'recording',
    label: vorgang.title,
    weight: 4,
    cluster: null,
    size: nodeSize('topic', 4),
    sourceIds: [vorgang.id],
    updatedMs: vorgang.recordedMs,
  };
  const nodes: ViewNode[] = [centre];
  const links: ViewLink[] = [];
  const seen = new Set([vorgang.id]);
  for (const r of related) {
    if (seen.has(r.id)) continue;
    seen.add(r.id);
    nodes.push({ ...r, kind: r.kind as ViewKind, size: nodeSize(r.kind, r.weight) });
    links.push({ id: `rel:${r.id}`, source: vorgang.id, target: r.id, kind: r.kind === 'recording' ? 'similar' : 'mentions', weight: 1 });
  }
  return { nodes, links };
}

export interface ZoomReport {
  distance: number;
  fitDistance: number;
  nearestId: string | null;
}

export interface RendererProps {
  graph: ViewGraph;
  layoutKey: string;
  width: number;
  height: number;
  highlight: ReadonlySet<string> | null;
  focusId: string | null;
  insetRight: number;
  reducedMotion: boolean;
  onNodeClick: (node: ViewNode) => void;
  onNodeHover: (node: ViewNode | null) => void;
  onBackgroundClick: () => void;
  onBackgroundDoubleClick: () => void;
  onZoom: (report: ZoomReport) => void;
}

export interface CameraHandle {
  flyTo: (id: string) => void;
  fit: () => void;
  zoomBy: (factor: number, animated: boolean) => void;
  align: () => void;
}

export const DOUBLE_CLICK_MS = 380;

/** A WebGL renderer name that means rasterizing on the processor. */
export function isSoftwareRenderer(name: string): boolean {
  return /swiftshader|llvmpipe|softpipe|lavapipe|software rasterizer|microsoft basic render/i.test(name);
}
