import { describe, expect, it } from 'vitest';
import {
  MAX_NODES,
  backPath,
  buildLevelGraph,
  filterGraph,
  highlightState,
  isSoftwareRenderer,
  jumpPath,
  layoutStorageKey,
  levelGraphFilter,
  levelKey,
  loadLayout,
  mulberry32,
  neighbourSet,
  nodeColor,
  openClusterPath,
  openNodePath,
  saveLayout,
  settleThenLand,
  sleepyLoop,
  spiralDots,
  zoomLevelChange,
  type GraphAnswer,
  type GraphAnswerNode,
  type LevelStep,
  type ViewNode,
} from './model';

const galaxy: LevelStep = { level: 'galaxy', label: 'Vuzodo Davad' };
const clusters = [
  { id: 1, label: 'Garden' },
  { id: 2, label: 'Work' },
];
const n = (id: string, kind: string, cluster: number | null, weight = 1, updatedMs = 0): GraphAnswerNode => ({
  id,
  kind,
  label: id,
  weight,
  cluster,
  sourceIds: ['r1'],
  updatedMs,
});
const e = (source: string, target: string) => ({ id: `${source}>${target}`, source, target, kind: 'mentions', weight: 1 });

describe('levels', () => {
  it('openNode from the galaxy inserts the system; from a system keeps it; planets replace planets', () => {
    const fromGalaxy = openNodePath([galaxy], 'anna', 'Anna', 2, clusters);
    expect(fromGalaxy.map(levelKey)).toEqual(['galaxy', 'system:2', 'planet:anna']);
    expect(fromGalaxy[1].label).toBe('Work');
    const system = openClusterPath([galaxy], 1, 'Garden');
    expect(openNodePath(system, 'anna', 'Anna', 2, clusters).map(levelKey)).toEqual(['galaxy', 'system:1', 'planet:anna']);
    expect(openNodePath(fromGalaxy, 'bert', 'Bert', 2, clusters).map(levelKey)).toEqual(['galaxy', 'system:2', 'planet:bert']);
    // An unknown cluster goes straight to the planet.
    expect(openNodePath([galaxy], 'x', 'X', 9, clusters).map(levelKey)).toEqual(['galaxy', 'planet:x']);
  });

  it('back at the galaxy does nothing; jump keeps at least the first step', () => {
    expect(backPath([galaxy])).toEqual([galaxy]);
    const deep = openNodePath([galaxy], 'anna', 'Anna', 2, clusters);
    expect(backPath(deep).map(levelKey)).toEqual(['galaxy', 'system:2']);
    expect(jumpPath(deep, -3)).toEqual([galaxy]);
    expect(jumpPath(deep, 1).map(levelKey)).toEqual(['galaxy', 'system:2']);
  });

  it('the core filter per level', () => {
    const base = { fromMs: 5, folderId: 'f', kinds: ['person'] };
    expect(levelGraphFilter([galaxy], base)).toEqual({ fromMs: 5, folderId: 'f', kinds: ['person'] });
    expect(levelGraphFilter(openClusterPath([galaxy], 2, 'Work'), base)).toEqual({ fromMs: 5, folderId: 'f', kinds: ['person'], clusterId: 2 });
    expect(levelGraphFilter(openNodePath([galaxy], 'a', 'A', null, []), base)).toEqual({ fromMs: 5, folderId: 'f', focusId: 'a', depth: 1 });
  });

  it.each([
    ['system', 2.5, 1, 'out'],
    ['galaxy', 2.5, 1, null],
    ['system', 2.4, 1, null],
    ['galaxy', 0.21, 1, 'in'],
    ['planet', 0.1, 1, null],
    ['system', 0.22, 1, null],
    ['system', 5, 0, null],
    ['system', 0, 1, null],
  ] as const)('zoom at %s, %d / %d gives %s', (level, distance, fit, want) => {
    expect(zoomLevelChange(level, distance, fit)).toBe(want);
  });
});

describe('buildLevelGraph', () => {
  it('one cluster gives the entities themselves, without documents above 200 nodes', () => {
    const small: GraphAnswer = { nodes: [n('a', 'person', 1), n('d', 'document', 1)], edges: [e('a', 'd')], clusters: [{ id: 1, label: 'G', size: 2 }] };
    expect(buildLevelGraph([galaxy], small, []).nodes.map((x) => x.id)).toEqual(['a', 'd']);
    const big: GraphAnswer = {
      nodes: [...Array.from({ length: 200 }, (_, i) => n(`p${i}`, 'person', 1)), n('d', 'document', 1)],
      edges: [],
      clusters: [],
    };
    expect(buildLevelGraph([galaxy], big, []).nodes.some((x) => x.id === 'd')).toBe(false);
  });

  it('clusters become nodes and cross edges count per pair as lanes', () => {
    const answer: GraphAnswer = {
      nodes: [n('a', 'person', 2, 1, 50), n('b', 'topic', 5, 1, 70), n('c', 'topic', 2, 1, 90), n('d', 'task', 5)],
      edges: [e('a', 'b'), e('b', 'c'), e('c', 'd'), e('a', 'c'), e('a', 'a')],
      clusters: [
        { id: 2, label: 'Work', size: 2 },
        { id: 5, label: 'Home', size: 2 },
      ],
    };
    const g = buildLevelGraph([galaxy], answer, []);
    expect(g.nodes.map((x) => [x.id, x.kind, x.updatedMs])).toEqual([
      ['cluster:2', 'cluster', 90],
      ['cluster:5', 'cluster', 70],
    ]);
    expect(g.links).toEqual([{ id: 'lane:2-5', source: 'cluster:2', target: 'cluster:5', kind: 'lane', weight: 3 }]);
  });

  it('30 quotes give 24 quote nodes linked to the focus', () => {
    const answer: GraphAnswer = { nodes: [n('anna', 'person', 1), n('t', 'topic', 1)], edges: [e('anna', 't')], clusters: [] };
    const quotes = Array.from({ length: 30 }, (_, i) => ({ text: `q${i}`, sourceId: 'r1', sourceKind: 'recording', start: i, heading: null }));
    const g = buildLevelGraph(openNodePath([galaxy], 'anna', 'Anna', null, []), answer, quotes);
    const q = g.nodes.filter((x) => x.kind === 'quote');
    expect(q).toHaveLength(24);
    expect(q[0]).toMatchObject({ id: 'quote:anna:0', label: 'q0', size: 1.6, start: 0 });
    expect(g.links.filter((l) => l.kind === 'quote')).toHaveLength(24);
  });

  it('1,600 nodes at a planet keep the light focus and only links between kept nodes', () => {
    const nodes = [n('focus', 'person', null, 0), ...Array.from({ length: 1599 }, (_, i) => n(`x${i}`, 'topic', null, 2000 - i))];
    const answer: GraphAnswer = { nodes, edges: [e('focus', 'x0'), e('focus', 'x1599'), e('x1598', 'x10')], clusters: [] };
    const g = buildLevelGraph(openNodePath([galaxy], 'focus', 'F', null, []), answer, []);
    expect(g.nodes).toHaveLength(MAX_NODES);
    expect(g.nodes[0].id).toBe('focus');
    expect(g.links.map((l) => l.id)).toEqual(['focus>x0']);
  });

  it('a system falls back to every kind when no core kind is left', () => {
    const answer: GraphAnswer = { nodes: [n('r', 'recording', 1), n('d', 'document', 1)], edges: [e('r', 'd')], clusters: [] };
    expect(buildLevelGraph(openClusterPath([galaxy], 1, 'G'), answer, []).nodes).toHaveLength(2);
  });
});

describe('graph helpers', () => {
  const graph = {
    nodes: [{ id: 'a' }, { id: 'b' }, { id: 'c' }] as ViewNode[],
    links: [
      { id: '1', source: 'a', target: { id: 'b' }, kind: 'x', weight: 1 },
      { id: '2', source: { id: 'c' }, target: 'b', kind: 'x', weight: 1 },
    ],
  };

  it('neighbours read string and object ends; filtering drops dangling links', () => {
    expect([...neighbourSet(graph, 'b')].sort()).toEqual(['a', 'b', 'c']);
    expect(filterGraph(graph, (x) => x.id !== 'c').links.map((l) => l.id)).toEqual(['1']);
  });

  it('highlight sets', () => {
    expect(['a', 'b'].map((id) => highlightState(id, null, 'a'))).toEqual(['lit', 'normal']);
    expect(['a', 'b'].map((id) => highlightState(id, new Set(['b']), 'a'))).toEqual(['dim', 'lit']);
  });

  it('cluster colours cycle through the group palette, negative numbers too', () => {
    expect(nodeColor('cluster', 9, 'space')).toBe(nodeColor('cluster', 1, 'space'));
    expect(nodeColor('cluster', -3, 'map')).toBe('#b26a00');
    expect(nodeColor('person', 3, 'map')).toBe('#6d4bd8');
  });

  it('mulberry32 and the spiral are reproducible', () => {
    const a = mulberry32(480);
    const b = mulberry32(480);
    const first = [a(), a(), a()];
    expect([b(), b(), b()]).toEqual(first);
    expect(first.every((v) => v >= 0 && v < 1)).toBe(true);
    const dots = spiralDots();
    expect(dots).toHaveLength(720);
    expect(spiralDots()).toEqual(dots);
    expect(dots.every((d) => d.radius >= 0 && d.radius <= 0.99 && [1, 1.5, 2.4].includes(d.size))).toBe(true);
  });
});

describe('saved layouts', () => {
  it('the 25th key removes one older key, never the current one', () => {
    localStorage.clear();
    for (let i = 0; i < 24; i++) localStorage.setItem(layoutStorageKey(`k${i}`, '2d'), '{}');
    localStorage.setItem('other', 'x');
    const current = layoutStorageKey('k23', '2d');
    saveLayout(localStorage, current, [{ id: 'a', kind: 'topic', x: 1.26, y: 2, z: 9 } as ViewNode], '2d');
    expect(localStorage.getItem(current)).toBe('{"a":[1.3,2,0]}');
    const next = layoutStorageKey('k24', '2d');
    saveLayout(localStorage, next, [], '2d');
    const kept = Object.keys(localStorage).filter((k) => k.startsWith('dovar.brain.layout.'));
    expect(kept).toHaveLength(24);
    expect(kept).toContain(next);
    expect(kept).toContain(current);
    expect(localStorage.getItem('other')).toBe('x');
  });

  it('reads defensively: unreadable JSON, bad values and "__proto__" give nothing', () => {
    localStorage.setItem('bad', '{nope');
    expect(loadLayout(localStorage, 'bad').size).toBe(0);
    localStorage.setItem('mixed', '{"a":[1,2,3],"b":[1,"x"],"c":5,"__proto__":[1,2]}');
    const read = loadLayout(localStorage, 'mixed');
    expect([...read.keys()]).toEqual(['a']);
    expect(loadLayout(localStorage, 'missing').size).toBe(0);
  });

  it('quote nodes and nodes without a position are not saved', () => {
    saveLayout(localStorage, 'q', [{ id: 'q', kind: 'quote', x: 1, y: 1 } as ViewNode, { id: 'n', kind: 'topic' } as ViewNode], '3d');
    expect(localStorage.getItem('q')).toBe('{}');
  });
});

describe('software renderer names', () => {
  it.each([
    ['ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)', true],
    ['llvmpipe (LLVM 15.0.6, 256 bits)', true],
    ['Mesa/X.org, softpipe', true],
    ['ANGLE (Microsoft, Microsoft Basic Render Driver Direct3D11 vs_5_0 ps_5_0, D3D11)', true],
    ['ANGLE (Intel, Mesa Intel(R) UHD Graphics 620 (KBL GT2), OpenGL 4.6)', false],
    ['NVIDIA GeForce RTX 3060/PCIe/SSE2', false],
    // A masked name says nothing; the renderer is then taken as hardware.
    ['WebKit WebGL', false],
    ['', false],
  ])('%s', (name, software) => {
    expect(isSoftwareRenderer(name)).toBe(software);
  });
});

// Timers on a clock the test moves; a handler that blocks moves it on itself.
function fakeClock() {
  let now = 0;
  let queue: { at: number; run: () => void }[] = [];
  return {
    now: () => now,
    block: (ms: number) => {
      now += ms;
    },
    later: (ms: number, run: () => void) => {
      const timer = { at: now + ms, run };
      queue.push(timer);
      return () => {
        queue = queue.filter((t) => t !== timer);
      };
    },
    runUntil: (end: number) => {
      for (;;) {
        const next = queue.reduce<(typeof queue)[number] | null>((a, t) => (a && a.at <= t.at ? a : t), null);
        if (!next || next.at > end) break;
        queue = queue.filter((t) => t !== next);
        now = Math.max(now, next.at);
        next.run();
      }
      now = Math.max(now, end);
    },
  };
}

describe('landing the camera', () => {
  const atOrigin = { x: [-0.5, 0.5] as [number, number], y: [-0.5, 0.5] as [number, number], z: [0, 0] as [number, number] };
  const spread = { x: [-300, 280] as [number, number], y: [-190, 240] as [number, number], z: [-120, 150] as [number, number] };
  const flat = { x: [0, 0] as [number, number], y: [0, 0] as [number, number], z: [0, 0] as [number, number] };

  it.each([
    // A saved layout: the first frame before the first look, then long after the last one would have been.
    { complete: true, placedAt: 40, spreadAt: 40, landAt: 120 },
    { complete: true, placedAt: 2950, spreadAt: 2950, landAt: 3000 },
    // A running layout: placed early, spread some ticks later, or never spread at all.
    { complete: false, placedAt: 100, spreadAt: 1000, landAt: 1060 },
    { complete: false, placedAt: 100, spreadAt: Infinity, landAt: 700 + 11 * 120 },
  ])('complete $complete, placed at $placedAt ms: lands at $landAt ms', ({ complete, placedAt, spreadAt, landAt }) => {
    const clock = fakeClock();
    const placed = () => clock.now() >= placedAt;
    // Before a frame the objects' box is their own size at the origin, which looks usable.
    const box = () => (!placed() ? atOrigin : clock.now() >= spreadAt ? spread : flat);
    const landed: { at: number; box: ReturnType<typeof box> }[] = [];
    settleThenLand(clock.later, box, complete, placed, () => landed.push({ at: clock.now(), box: box() }));
    clock.runUntil(60_000);
    expect(landed).toEqual([{ at: landAt, box: spreadAt === Infinity ? flat : spread }]);
  });
});

describe('the sleeping render loop', () => {
  // A renderer whose frames each take `frameMs`; a camera move of `moveMs`
  // steps after each picture, as the library's tween does.
  function renderer(frameMs: number, moveMs: number, busyUntil = 0) {
    const clock = fakeClock();
    let cancelFrame: (() => void) | null = null;
    let moveStart = 0;
    let camera = 0;
    const shown: number[] = [];
    let pausedAt: number | null = null;
    const loop = sleepyLoop({
      now: clock.now,
      later: clock.later,
      resume: () => {
        pausedAt = null;
        if (!cancelFrame) cancelFrame = clock.later(0, frame);
      },
      pause: () => {
        pausedAt = clock.now();
        cancelFrame?.();
        cancelFrame = null;
      },
      busy: () => clock.now() < busyUntil,
    });
    function frame() {
      shown.push(camera);
      loop.frame();
      clock.block(frameMs);
      camera = Math.min(1, (clock.now() - moveStart) / moveMs);
      cancelFrame = clock.later(0, frame);
    }
    const move = (wakeMs: number) => {
      moveStart = clock.now();
      loop.wake(wakeMs);
    };
    return { clock, loop, shown, move, pausedAt: () => pausedAt };
  }

  it.each([16, 700, 2500, 9000])('frames of %i ms: sleeps, and only after the end of an 800 ms move is drawn', (frameMs) => {
    const r = renderer(frameMs, 800);
    r.move(1500);
    r.clock.runUntil(120_000);
    expect(r.pausedAt()).not.toBeNull();
    expect(r.shown.at(-1)).toBe(1);
    // Fast frames sleep near the wake window's end, not after a long tail.
    if (frameMs === 16) expect(r.pausedAt()).toBeLessThan(1500 + 200);
  });

  it('a shorter wake does not cut an earlier, longer one short', () => {
    const r = renderer(16, 800);
    r.move(1500);
    r.clock.runUntil(100);
    r.loop.wake(200);
    r.clock.runUntil(1400);
    expect(r.pausedAt()).toBeNull();
    r.clock.runUntil(3000);
    expect(r.pausedAt()).not.toBeNull();
  });

  it('stays awake while something moves by itself, and wakes again', () => {
    const r = renderer(16, 800, 5000);
    r.move(1500);
    r.clock.runUntil(4900);
    expect(r.pausedAt()).toBeNull();
    r.clock.runUntil(6000);
    expect(r.pausedAt()).toBeGreaterThanOrEqual(5000);
    r.move(1500);
    expect(r.pausedAt()).toBeNull();
    r.clock.runUntil(9000);
    expect(r.pausedAt()).not.toBeNull();
    expect(r.shown.at(-1)).toBe(1);
  });
});
