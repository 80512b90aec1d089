// A fixed graph for the renderer benchmark: the same nodes and links every run.
import { mulberry32, nodeSize, type ViewGraph, type ViewKind } from './model';

const KINDS: ViewKind[] = ['topic', 'person', 'organization', 'decision', 'task', 'recording', 'document'];

export function benchGraph(nodeCount: number, linkCount: number, seed = 7): ViewGraph {
  const r = mulberry32(seed);
  const nodes = Array.from({ length: nodeCount }, (_, i) => {
    const kind = KINDS[i % KINDS.length];
    const weight = 1 + Math.floor(r() * 20);
    return { id: `n${i}`, kind, label: `Node ${i}`, weight, cluster: null, size: nodeSize(kind, weight), sourceIds: [], updatedMs: 0 };
  });
  const links = [];
  const seen = new Set<string>();
  while (links.length < linkCount && nodeCount > 1) {
    const a = Math.floor(r() * nodeCount);
    const b = Math.floor(r() * nodeCount);
    const key = a < b ? `${a}-${b}` : `${b}-${a}`;
    if (a === b || seen.has(key)) continue;
    seen.add(key);
    links.push({ id: `l${links.length}`, source: `n${a}`, target: `n${b}`, kind: r() < 0.2 ? 'similar' : 'mentions', weight: 1 });
  }
  return { nodes, links };
}
