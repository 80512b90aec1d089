// The pure parts of the documents and duplicates tabs: which files count,
// the linked roots, the preview's blocks and the word comparison.
import { diffLines } from '../recording/wordDiff';

export const DOCUMENT_EXTENSIONS = ['md', 'markdown', 'mdown'];
export const DIFF_TABLE_PAIRS = 2_500_000;

export function isDocumentPath(path: string): boolean {
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  const dot = name.lastIndexOf('.');
  return dot >= 0 && DOCUMENT_EXTENSIONS.includes(name.slice(dot + 1).toLowerCase());
}

export function acceptedDocumentPaths(paths: readonly string[]): string[] {
  return paths.filter(isDocumentPath);
}

/** The folders the core reads in place, without those inside another root. */
export function linkedFolderRoots(docs: readonly { linked: boolean; path: string | null }[]): string[] {
  const folders = new Set<string>();
  for (const d of docs) {
    if (!d.linked || !d.path) continue;
    const cut = Math.max(d.path.lastIndexOf('/'), d.path.lastIndexOf('\\'));
    folders.add(cut > 0 ? d.path.slice(0, cut) : d.path);
  }
  const roots: string[] = [];
  for (const folder of [...folders].sort()) {
    const inside = roots.some((r) => folder === r || folder.startsWith(`${r}/`) || folder.startsWith(`${r}\\`));
    if (!inside) roots.push(folder);
  }
  return roots;
}

export type MarkdownBlock = { heading: number; text: string } | { heading: 0; text: string };

const WIKI = /\[\[([^\]|]+)(?:\|([^\]]*))?\]\]/g;

export function markdownBlocks(markdown: string): MarkdownBlock[] {
  const body = markdown.replace(/^---\r?\n[\s\S]*?\r?\n---(?:\r?\n|$)/, '');
  const blocks: MarkdownBlock[] = [];
  let text: string[] = [];
  const flush = () => {
    const joined = text.join('\n').trim();
    if (joined !== '') blocks.push({ heading: 0, text: joined });
    text = [];
  };
  for (const line of body.split(/\r?\n/)) {
    const m = /^(#{1,6})\s+(\S.*)$/.exec(line);
    if (m) {
      flush();
      blocks.push({ heading: m[1].length, text: m[2].trim() });
    } else {
      text.push(line.replace(WIKI, (_, target: string, alias?: string) => alias ?? target));
    }
  }
  flush();
  return blocks;
}

export interface DiffPiece {
  text: string;
  differs: boolean;
}

function tokens(text: string): string[] {
  return text.match(/^\s+|\S+\s*/g) ?? [];
}

function merge(parts: DiffPiece[]): DiffPiece[] {
  const out: DiffPiece[] = [];
  for (const p of parts) {
    const last = out[out.length - 1];
    if (last && last.differs === p.differs) last.text += p.text;
    else if (p.text !== '') out.push({ ...p });
  }
  return out;
}

/** Both sides of a comparison, word by word; very long texts line by line. */
export function diffTexts(base: string, copy: string): { a: DiffPiece[]; b: DiffPiece[] } {
  const ta = tokens(base);
  const tb = tokens(copy);
  const n = ta.length;
  const m = tb.length;
  if (n * m > DIFF_TABLE_PAIRS) {
    const parts = diffLines(base, copy);
    const side = (skip: string) => {
      const kept = parts.filter((p) => p.kind !== skip);
      return merge(kept.map((p, i) => ({ text: p.text + (i < kept.length - 1 ? '\n' : ''), differs: p.kind !== 'same' })));
    };
    return { a: side('added'), b: side('removed') };
  }
  const ka = ta.map((t) => t.trim());
  const kb = tb.map((t) => t.trim());
  const w = m + 1;
  const table = new Uint32Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      table[i * w + j] = ka[i] === kb[j] ? table[(i + 1) * w + j + 1] + 1 : Math.max(table[(i + 1) * w + j], table[i * w + j + 1]);
    }
  }
  const a: DiffPiece[] = [];
  const b: DiffPiece[] = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (ka[i] === kb[j]) {
      a.push({ text: ta[i++], differs: false });
      b.push({ text: tb[j++], differs: false });
    } else if (table[(i + 1) * w + j] >= table[i * w + j + 1]) {
      a.push({ text: ta[i++], differs: true });
    } else {
      b.push({ text: tb[j++], differs: true });
    }
  }
  while (i < n) a.push({ text: ta[i++], differs: true });
  while (j < m) b.push({ text: tb[j++], differs: true });
  return { a: merge(a), b: merge(b) };
}

export function similarityPercent(similarity: number): number {
  const s = Number.isFinite(similarity) ? Math.min(1, Math.max(0, similarity)) : 0;
  return Math.floor(s * 100);
}
