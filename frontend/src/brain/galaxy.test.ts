import { describe, expect, it } from 'vitest';
import {
  FILTER_KINDS,
  INITIAL_FILTERS,
  activeFilterCount,
  baseFilter,
  highlightSet,
  moveSelection,
  sourcePredicate,
  toggleKind,
  wheelFactor,
  zoomKey,
  type GalaxyFilters,
  type SearchAnswer,
} from './galaxy';
import { applyLayout, forceSettings, localSystem, usableBox, type ViewGraph, type ViewNode } from './graph/model';

const NOW = 1_800_000_000_000;
const DAY = 86_400_000;

describe('filters', () => {
  it.each<[string, Partial<GalaxyFilters>, object, number]>([
    ['the initial filters send nothing', {}, {}, 0],
    ['fewer kinds go out in the fixed order', { kinds: ['task', 'topic'] }, { kinds: ['topic', 'task'] }, 1],
    ['a week reaches back seven days', { range: 'week' }, { fromMs: NOW - 7 * DAY }, 1],
    ['a half year is 183 days', { range: 'half' }, { fromMs: NOW - 183 * DAY }, 1],
    ['a folder goes to the core', { folderId: 'f1' }, { folderId: 'f1' }, 1],
    // Labels and categories are the front-end's own filters: counted, never sent.
    ['label and category stay here', { labelId: 'l1', category: 'meeting' }, {}, 2],
    ['all at once', { kinds: ['person'], range: 'year', folderId: 'f', labelId: 'l', category: 'note' }, { kinds: ['person'], fromMs: NOW - 366 * DAY, folderId: 'f' }, 5],
  ])('%s', (_, change, sent, count) => {
    const f = { ...INITIAL_FILTERS, ...change };
    expect(baseFilter(f, NOW)).toEqual(sent);
    expect(activeFilterCount(f)).toBe(count);
  });

  it('the last checked kind cannot be unchecked; checking puts it back in order', () => {
    expect(toggleKind(['person'], 'person')).toEqual(['person']);
    expect(toggleKind(['task', 'person'], 'task')).toEqual(['person']);
    expect(toggleKind(['task'], 'topic')).toEqual(['topic', 'task']);
    let all = [...FILTER_KINDS];
    for (const k of FILTER_KINDS) all = toggleKind(all, k);
    expect(all).toEqual(['document']);
  });

  it('label and category pass groups, quotes, recordings by id and others by any source', () => {
    const entries = new Map([
      ['r1', { labels: ['l1'], category: 'meeting' }],
      ['r2', { labels: [], category: 'meeting' }],
    ]);
    expect(sourcePredicate({ labelId: null, category: null }, entries)).toBeNull();
    const keep = sourcePredicate({ labelId: 'l1', category: 'meeting' }, entries)!;
    const node = (id: string, kind: ViewNode['kind'], sourceIds: string[]): ViewNode => ({ id, kind, label: id, weight: 1, cluster: null, size: 1, sourceIds, updatedMs: 0 });
    expect(
      [
        node('cluster:1', 'cluster', []),
        node('quote:a:0', 'quote', ['gone']),
        node('r1', 'recording', []),
        node('r2', 'recording', ['r1']),
        node('anna', 'person', ['r2', 'r1']),
        node('bert', 'person', ['r2', 'missing']),
      ].map((n) => keep(n)),
    ).toEqual([true, true, true, false, true, false]);
  });
});

describe('highlight', () => {
  const drawn: ViewGraph = {
    nodes: [],
    links: [
      { id: 'a', source: 'anna', target: 'garden', kind: 'mentions', weight: 1 },
      { id: 'b', source: { id: 'bert' }, target: { id: 'anna' }, kind: 'mentions', weight: 1 },
      { id: 'c', source: 'bert', target: 'work', kind: 'mentions', weight: 1 },
    ],
  };
  const search: SearchAnswer = {
    nodes: [
      { id: 'anna', kind: 'person', label: 'Anna', weight: 1, cluster: 3, sourceIds: [], updatedMs: 0 },
      { id: 'plan', kind: 'topic', label: 'Plan', weight: 1, cluster: null, sourceIds: [], updatedMs: 0 },
    ],
    hits: [{ sourceId: 'r9', sourceKind: 'recording', title: '', snippet: '', recordedMs: 0, start: null, heading: null }],
  };

  it('a search lights its nodes, their groups and the hit sources, ahead of any focus', () => {
    expect([...highlightSet(search, 'bert', drawn, true)!].sort()).toEqual(['anna', 'cluster:3', 'plan', 'r9']);
  });

  it('a focus lights itself and its neighbours only while the old graph is on screen', () => {
    expect([...highlightSet(null, 'anna', drawn, true)!].sort()).toEqual(['anna', 'bert', 'garden']);
    expect(highlightSet(null, 'anna', drawn, false)).toBeNull();
    expect(highlightSet(null, null, drawn, true)).toBeNull();
  });
});

describe('search list and zoom input', () => {
  it.each<[number | null, 1 | -1, number, number | null]>([
    [null, 1, 12, 0],
    // No selection counts as -1, so up from nothing lands one before the end.
    [null, -1, 12, 10],
    [11, 1, 12, 0],
    [0, -1, 12, 11],
    [4, 1, 12, 5],
    [null, 1, 0, null],
    [3, -1, 0, null],
  ])('from %s by %s among %s gives %s', (from, step, count, want) => {
    expect(moveSelection(from, step, count)).toBe(want);
  });

  it.each<[string, number, number, boolean, number]>([
    ['a small pixel scroll', 100, 0, false, Math.exp(-0.16)],
    ['a big pixel scroll is clamped', 5000, 0, false, Math.exp(-0.35)],
    ['scrolling up zooms in, clamped too', -5000, 0, false, Math.exp(0.35)],
    ['lines count 16 pixels', 3, 1, false, Math.exp(-3 * 16 * 0.0016)],
    ['a page counts 400 pixels', 1, 2, false, Math.exp(-0.35)],
    ['a pinch (Ctrl) is stronger', 10, 0, true, Math.exp(-0.12)],
    ['no movement, no zoom', 0, 0, false, 1],
  ])('%s', (_, delta, mode, ctrl, want) => {
    expect(wheelFactor(delta, mode, ctrl)).toBeCloseTo(want, 10);
  });

  it.each<[string, Partial<KeyboardEvent>, boolean, string | null]>([
    ['Ctrl + off the Mac', { key: '+', ctrlKey: true }, false, 'in'],
    ['Ctrl = off the Mac', { key: '=', ctrlKey: true }, false, 'in'],
    ['keypad minus', { key: '-', code: 'NumpadSubtract', ctrlKey: true }, false, 'out'],
    ['digit 0 in another layout', { key: 'à', code: 'Digit0', ctrlKey: true }, false, 'fit'],
    ['Command on the Mac', { key: '+', metaKey: true }, true, 'in'],
    ['Ctrl on the Mac is not the shortcut', { key: '+', ctrlKey: true }, true, null],
    ['Alt spoils it', { key: '0', ctrlKey: true, altKey: true }, false, null],
    ['a plain plus is typing', { key: '+' }, false, null],
  ])('%s', (_, e, mac, want) => {
    expect(zoomKey({ key: '', code: '', ctrlKey: false, metaKey: false, altKey: false, ...e } as KeyboardEvent, mac)).toBe(want);
  });
});

describe('layouts and forces', () => {
  const node = (id: string): ViewNode => ({ id, kind: 'topic', label: id, weight: 1, cluster: null, size: 4, sourceIds: [], updatedMs: 0 });

  it('saved positions win, then the previous graph; complete only when every node was saved', () => {
    const nodes = [node('a'), node('b'), node('c')];
    const saved = new Map([
      ['a', [1, 2, 3]],
      ['b', [4]],
    ]);
    // "b" has too short a saved position; "c" was on screen without a place yet.
    const previous = new Map<string, { x?: number; y?: number; z?: number }>([
      ['b', { x: 7, y: 8, z: 9 }],
      ['c', { x: 1 }],
    ]);
    expect(applyLayout(nodes, saved, previous, '3d')).toBe(false);
    expect(nodes.map((n) => [n.x, n.y, n.z])).toEqual([
      [1, 2, 3],
      [7, 8, 9],
      [undefined, undefined, undefined],
    ]);
    const flat = [node('a')];
    expect(applyLayout(flat, saved, new Map(), '2d')).toBe(true);
    expect(flat[0].z).toBeUndefined();
    expect(applyLayout([], saved, new Map(), '2d')).toBe(false);
  });

  it('each renderer and level has its own forces; a complete layout does not cool again', () => {
    expect(forceSettings('3d', true, false)).toMatchObject({ charge: -520, theta: 1.2, gravity: 0.02, alphaDecay: 0.035, cooldownTicks: 180 });
    expect(forceSettings('2d', false, false)).toMatchObject({ charge: -50, gravity: 0.08, alphaDecay: 0.04, cooldownTicks: 160 });
    expect(forceSettings('2d', true, true).cooldownTicks).toBe(0);
    expect(forceSettings('3d', false, false).distance).toEqual({ lane: 190, quote: 16, similar: 60, other: 36 });
  });

  it.each<[string, Parameters<typeof usableBox>[0], boolean]>([
    ['a spread box', { x: [0, 5], y: [0, 0] }, true],
    ['one point', { x: [2, 2], y: [3, 3], z: [0, 0] }, false],
    ['not yet placed', { x: [Number.NaN, 1], y: [0, 1] }, false],
    ['infinite', { x: [-Infinity, Infinity], y: [0, 1] }, false],
    ['none', null, false],
  ])('%s', (_, box, want) => {
    expect(usableBox(box)).toBe(want);
  });
});

describe('localSystem', () => {
  it('puts the recording in the middle and links each other connection once', () => {
    const rel = (id: string, kind: string) => ({ id, kind, label: id, weight: 9, cluster: 2, sourceIds: ['x'], updatedMs: 5 });
    const g = localSystem({ id: 'r1', title: 'Call', recordedMs: 77 }, [rel('anna', 'person'), rel('r1', 'recording'), rel('r2', 'recording'), rel('anna', 'person')]);
    expect(g.nodes.map((n) => n.id)).toEqual(['r1', 'anna', 'r2']);
    expect(g.nodes[0]).toMatchObject({ kind: 'recording', label: 'Call', weight: 4, cluster: null, sourceIds: ['r1'], updatedMs: 77, size: 4.5 + 1.2 * 2 });
    expect(g.links.map((l) => [l.id, l.source, l.target, l.kind])).toEqual([
      ['rel:anna', 'r1', 'anna', 'mentions'],
      ['rel:r2', 'r1', 'r2', 'similar'],
    ]);
  });
});
