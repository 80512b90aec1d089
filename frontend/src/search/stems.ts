// The word stems a snippet is marked by, and the split into marked pieces.
import { currentLanguage } from '../i18n';

const MIN_WORD = 4;
const WORD_RUN = /[\p{L}\p{N}]+/gu;

export function lowerCase(text: string): string {
  return text.toLocaleLowerCase(currentLanguage());
}

/** One stem per query word of at least 4 code points: its length minus one, from 3 to 6. */
export function searchStems(query: string): string[] {
  const out: string[] = [];
  for (const word of lowerCase(query).match(WORD_RUN) ?? []) {
    const points = Array.from(word);
    if (points.length < MIN_WORD) continue;
    const n = Math.min(6, Math.max(3, points.length - 1));
    const stem = points.slice(0, n).join('');
    if (!out.includes(stem)) out.push(stem);
  }
  return out;
}

export interface SnippetPiece {
  text: string;
  marked: boolean;
}

/** The snippet in pieces: a word run is marked when it starts with a stem; equal neighbours joined. */
export function snippetPieces(snippet: string, stems: readonly string[]): SnippetPiece[] {
  if (stems.length === 0) return snippet === '' ? [] : [{ text: snippet, marked: false }];
  const pieces: SnippetPiece[] = [];
  const push = (text: string, marked: boolean) => {
    if (text === '') return;
    const last = pieces[pieces.length - 1];
    if (last && last.marked === marked) last.text += text;
    else pieces.push({ text, marked });
  };
  let from = 0;
  for (const m of snippet.matchAll(WORD_RUN)) {
    const at = m.index ?? 0;
    push(snippet.slice(from, at), false);
    const lower = lowerCase(m[0]);
    push(m[0], stems.some((s) => lower.startsWith(s)));
    from = at + m[0].length;
  }
  push(snippet.slice(from), false);
  return pieces;
}
