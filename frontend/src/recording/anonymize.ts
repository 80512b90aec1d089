// Anonymisation: placeholders in a text, the marks a user may set, the legend.

export interface AnonEntry {
  token: string;
  original: string;
  category: string;
  source?: string | null;
}

export interface Anonymized {
  text: string;
  entries: AnonEntry[];
  excluded?: string[] | null;
}

export interface ManualMark {
  text: string;
  category: string;
  source: 'manual';
}

export const PLACEHOLDER = /\[[A-ZÄÖÜ]+_\d+\]/u;
const PLACEHOLDERS = /(\[[A-ZÄÖÜ]+_\d+\])/u;

export const MARKABLE_CATEGORIES = ['PERSON', 'FIRMA', 'ADRESSE', 'ORT', 'AKTENZEICHEN', 'DATUM', 'NUMMER'] as const;

export const CATEGORY_COLORS: Record<string, string> = {
  PERSON: 'violet',
  FIRMA: 'blue',
  ADRESSE: 'green',
  ORT: 'green',
  DATUM: 'amber',
  GEBURTSDATUM: 'amber',
};

/** A selection that may become a manual mark: 2 to 120 code points trimmed, no placeholder. */
export function markableSelection(selection: string): string | null {
  const trimmed = selection.trim();
  const length = Array.from(trimmed).length;
  if (length < 2 || length > 120 || PLACEHOLDER.test(trimmed)) return null;
  return trimmed;
}

export type TextPiece = { kind: 'text'; text: string } | { kind: 'token'; entry: AnonEntry };

/** The text with every placeholder the entries know as its own piece. */
export function placeholderPieces(text: string, entries: readonly AnonEntry[]): TextPiece[] {
  const byToken = new Map(entries.map((e) => [e.token, e]));
  const out: TextPiece[] = [];
  for (const part of text.split(PLACEHOLDERS)) {
    if (part === '') continue;
    const entry = byToken.get(part);
    const last = out[out.length - 1];
    if (entry) out.push({ kind: 'token', entry });
    else if (last?.kind === 'text') last.text += part;
    else out.push({ kind: 'text', text: part });
  }
  return out;
}

/** The entries grouped by category, in the order each category first occurs. */
export function groupedEntries(entries: readonly AnonEntry[]): { category: string; entries: AnonEntry[] }[] {
  const groups = new Map<string, AnonEntry[]>();
  for (const e of entries) {
    let list = groups.get(e.category);
    if (!list) groups.set(e.category, (list = []));
    list.push(e);
  }
  return Array.from(groups, ([category, list]) => ({ category, entries: list }));
}

/** What a run sends: the stored manual marks, then the new ones. */
export function manualMarks(stored: Anonymized | null | undefined, extra: readonly { text: string; category: string }[]): ManualMark[] {
  const kept = (stored?.entries ?? [])
    .filter((e) => e.source === 'manual')
    .map((e) => ({ text: e.original, category: e.category, source: 'manual' as const }));
  return [...kept, ...extra.map((m) => ({ text: m.text, category: m.category, source: 'manual' as const }))];
}

/** The exclusions once `text` is marked by hand: without it, ignoring case. */
export function withoutExcluded(excluded: readonly string[], text: string): string[] {
  const lower = text.toLowerCase();
  return excluded.filter((e) => e.toLowerCase() !== lower);
}
