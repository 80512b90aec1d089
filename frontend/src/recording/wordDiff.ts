// Word comparison of two text versions, and the line comparison for texts too
// long for a word table.

export type DiffKind = 'same' | 'added' | 'removed';
export interface DiffPart {
  kind: DiffKind;
  text: string;
}

/** Above this many table cells the words are compared by lines. */
export const WORD_TABLE_CELLS = 2_500_000;

const words = (text: string) => text.split(/\s+/u).filter((w) => w !== '');

function intern(a: string[], b: string[]): [Uint32Array, Uint32Array] {
  const ids = new Map<string, number>();
  const id = (w: string) => {
    let n = ids.get(w);
    if (n === undefined) ids.set(w, (n = ids.size));
    return n;
  };
  return [Uint32Array.from(a, id), Uint32Array.from(b, id)];
}

/** The longest-common-subsequence walk over words; ties emit the added word first. */
export function diffWords(before: string, after: string): DiffPart[] {
  const a = words(before);
  const b = words(after);
  const [x, y] = intern(a, b);
  const n = x.length;
  const m = y.length;
  const w = m + 1;
  const cell = new Uint32Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      cell[i * w + j] = x[i] === y[j] ? cell[(i + 1) * w + j + 1] + 1 : Math.max(cell[(i + 1) * w + j], cell[i * w + j + 1]);
    }
  }
  const out: DiffPart[] = [];
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && x[i] === y[j]) {
      out.push({ kind: 'same', text: b[j] });
      i++;
      j++;
    } else if (j < m && (i >= n || cell[i * w + j + 1] >= cell[(i + 1) * w + j])) {
      out.push({ kind: 'added', text: b[j++] });
    } else {
      out.push({ kind: 'removed', text: a[i++] });
    }
  }
  return out;
}

/** Lines compared by their trimmed text: a line differs when it is no line of the other text. */
export function diffLines(before: string, after: string): DiffPart[] {
  const a = before.split('\n');
  const b = after.split('\n');
  const inA = new Set(a.map((l) => l.trim()));
  const inB = new Set(b.map((l) => l.trim()));
  const out: DiffPart[] = [];
  let i = 0;
  let j = 0;
  while (i < a.length || j < b.length) {
    if (i < a.length && !inB.has(a[i].trim())) out.push({ kind: 'removed', text: a[i++] });
    else if (j < b.length && !inA.has(b[j].trim())) out.push({ kind: 'added', text: b[j++] });
    else if (j < b.length) {
      out.push({ kind: 'same', text: b[j++] });
      i++;
    } else i++;
  }
  return out;
}

export interface WordDiffResult {
  byLines: boolean;
  parts: DiffPart[];
}

export function compareTexts(before: string, after: string): WordDiffResult {
  const cells = (words(before).length + 1) * (words(after).length + 1);
  if (cells > WORD_TABLE_CELLS) return { byLines: true, parts: diffLines(before, after) };
  return { byLines: false, parts: diffWords(before, after) };
}
