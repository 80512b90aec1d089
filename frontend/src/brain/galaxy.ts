// What the galaxy asks the core for, and what it lights up, zooms and selects.
import { endId, type BaseFilter, type GraphAnswerNode, type ViewGraph, type ViewNode } from './graph/model';

export const FILTER_KINDS = ['topic', 'person', 'organization', 'decision', 'task', 'recording', 'document'] as const;
export type FilterKind = (typeof FILTER_KINDS)[number];
export const RANGES = ['week', 'month', 'quarter', 'half', 'year', 'all'] as const;
export type Range = (typeof RANGES)[number];
const RANGE_DAYS: Record<Range, number | null> = { week: 7, month: 31, quarter: 92, half: 183, year: 366, all: null };
export const CATEGORIES = ['dictation', 'note', 'meeting'] as const;

export interface GalaxyFilters {
  kinds: FilterKind[];
  range: Range;
  folderId: string | null;
  labelId: string | null;
  category: (typeof CATEGORIES)[number] | null;
}

export const INITIAL_FILTERS: GalaxyFilters = { kinds: [...FILTER_KINDS], range: 'all', folderId: null, labelId: null, category: null };

export function baseFilter(f: GalaxyFilters, now: number): BaseFilter {
  const out: BaseFilter = {};
  if (f.kinds.length < FILTER_KINDS.length) out.kinds = FILTER_KINDS.filter((k) => f.kinds.includes(k));
  const days = RANGE_DAYS[f.range];
  if (days !== null) out.fromMs = now - days * 86_400_000;
  if (f.folderId !== null) out.folderId = f.folderId;
  return out;
}

export function activeFilterCount(f: GalaxyFilters): number {
  return (
    Number(f.kinds.length < FILTER_KINDS.length) +
    Number(f.range !== 'all') +
    Number(f.folderId !== null) +
    Number(f.labelId !== null) +
    Number(f.category !== null)
  );
}

/** Checks or unchecks a kind; the last checked kind stays. Keeps the fixed order. */
export function toggleKind(kinds: readonly FilterKind[], kind: FilterKind): FilterKind[] {
  if (kinds.includes(kind)) return kinds.length === 1 ? [...kinds] : kinds.filter((k) => k !== kind);
  return FILTER_KINDS.filter((k) => k === kind || kinds.includes(k));
}

interface EntryLike {
  labels?: string[];
  category?: string | null;
}

/** The label and category test; none when neither is chosen. */
export function sourcePredicate(
  f: Pick<GalaxyFilters, 'labelId' | 'category'>,
  entries: ReadonlyMap<string, EntryLike>,
): ((n: ViewNode) => boolean) | null {
  if (f.labelId === null && f.category === null) return null;
  const passes = (id: string) => {
    const e = entries.get(id);
    if (!e) return false;
    if (f.labelId !== null && !(e.labels ?? []).includes(f.labelId)) return false;
    if (f.category !== null && e.category !== f.category) return false;
    return true;
  };
  return (n) => {
    if (n.kind === 'cluster' || n.kind === 'quote') return true;
    if (n.kind === 'recording') return passes(n.id);
    return n.sourceIds.some(passes);
  };
}

export interface SearchHit {
  sourceId: string;
  sourceKind: 'recording' | 'document';
  title: string;
  snippet: string;
  recordedMs: number;
  start: number | null;
  heading: string | null;
}

export interface SearchAnswer {
  nodes: GraphAnswerNode[];
  hits: SearchHit[];
}

/**
 * What is lit: a search's nodes, their groups and hit sources; else, while the
 * graph on screen is still the one before the focus came, the focus and its
 * neighbours; else nothing.
 */
export function highlightSet(search: SearchAnswer | null, focusId: string | null, drawn: ViewGraph, drawnIsStale: boolean): Set<string> | null {
  if (search) {
    const out = new Set<string>();
    for (const n of search.nodes) {
      out.add(n.id);
      if (n.cluster !== null) out.add(`cluster:${n.cluster}`);
    }
    for (const h of search.hits) out.add(h.sourceId);
    return out;
  }
  if (focusId !== null && drawnIsStale) {
    const out = new Set([focusId]);
    for (const l of drawn.links) {
      const s = endId(l.source);
      const t = endId(l.target);
      if (s === focusId) out.add(t);
      if (t === focusId) out.add(s);
    }
    return out;
  }
  return null;
}

/** Arrow keys in the search list: wrap around; no selection counts as -1. */
export function moveSelection(current: number | null, step: 1 | -1, count: number): number | null {
  if (count <= 0) return null;
  return ((current ?? -1) + step + count) % count;
}

/** The zoom factor of one wheel event. */
export function wheelFactor(deltaY: number, deltaMode: number, ctrlKey: boolean): number {
  const pixels = deltaMode === 1 ? deltaY * 16 : deltaMode === 2 ? deltaY * 400 : deltaY;
  const s = Math.min(0.35, Math.max(-0.35, pixels * (ctrlKey ? 0.012 : 0.0016)));
  return Math.exp(-s);
}

export const KEY_ZOOM = 1.35;

/** The zoom keys: "in", "out", "fit" or nothing. Command on the Mac, Ctrl elsewhere. */
export function zoomKey(e: { key: string; code: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean }, mac: boolean): 'in' | 'out' | 'fit' | null {
  if (e.altKey || !(mac ? e.metaKey : e.ctrlKey)) return null;
  if (e.key === '+' || e.key === '=' || e.code === 'NumpadAdd') return 'in';
  if (e.key === '-' || e.key === '_' || e.code === 'NumpadSubtract') return 'out';
  if (e.key === '0' || e.code === 'Digit0' || e.code === 'Numpad0') return 'fit';
  return null;
}

/** True when the browser can make a WebGL context at all. */
export function webglAvailable(): boolean {
  try {
    const canvas = document.createElement('canvas');
    return !!(canvas.getContext('webgl2') ?? canvas.getContext('webgl'));
  } catch {
    return false;
  }
}
