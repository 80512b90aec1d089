// Rewrite templates: placeholders, the instruction's limits, order moves and
// the choices of the rewrite panel.

export const TEMPLATE_NAME_MAX = 60;
export const INSTRUCTION_MAX = 2000;
export const PREVIEW_DELAY_MS = 300;

export const PLACEHOLDERS: readonly { key: string; names: readonly [string, string] }[] = [
  { key: 'name', names: ['Name', 'Name'] },
  { key: 'first_name', names: ['Vorname', 'FirstName'] },
  { key: 'company', names: ['Firma', 'Company'] },
  { key: 'job', names: ['Beruf', 'JobTitle'] },
  { key: 'date', names: ['Datum', 'Date'] },
  { key: 'recording_date', names: ['Aufnahmedatum', 'RecordingDate'] },
  { key: 'participants', names: ['Teilnehmer', 'Participants'] },
];

const KNOWN = new Set(PLACEHOLDERS.flatMap((p) => p.names.map((n) => n.toLowerCase())));

/** Placeholders the instruction names that no template knows, each once in order. */
export function unknownPlaceholders(instruction: string): string[] {
  const out: string[] = [];
  for (const match of instruction.matchAll(/\{([A-Za-zÄÖÜäöüß]+)\}/gu)) {
    const word = match[1];
    if (!KNOWN.has(word.toLowerCase()) && !out.includes(word)) out.push(word);
  }
  return out;
}

/** The instruction with `insert` at the caret (the end without one), cut to the limit; the caret after it. */
export function insertAtCaret(text: string, insert: string, start: number | null, end: number | null = start): { text: string; caret: number } {
  const from = start === null ? text.length : Math.max(0, Math.min(start, text.length));
  const to = end === null ? from : Math.max(from, Math.min(end, text.length));
  const next = (text.slice(0, from) + insert + text.slice(to)).slice(0, INSTRUCTION_MAX);
  return { text: next, caret: Math.min(from + insert.length, next.length) };
}

/** The ids with the one at `index` swapped with its neighbour; null at either end. */
export function movedIds(ids: readonly string[], index: number, delta: -1 | 1): string[] | null {
  const other = index + delta;
  if (index < 0 || index >= ids.length || other < 0 || other >= ids.length) return null;
  const next = [...ids];
  [next[index], next[other]] = [next[other], next[index]];
  return next;
}

export interface Template {
  id: string;
  name: string;
  instruction: string;
  markdown: boolean;
  sign: boolean;
  visible: boolean;
  builtin: string | null;
  customized: boolean;
}

export interface Refined {
  format: string;
  text: string;
  templateName?: string | null;
}

export interface RewriteChoices {
  options: { value: string; label: string }[];
  selected: string | null;
  version: Refined | undefined;
  template: Template | undefined;
  name: string;
}

/**
 * The rewrite panel's list and selection: the visible templates, then the
 * stored versions of other templates (a deleted one marked as such).
 * `formatText` names a version without a template name; `removed` is the
 * "(deleted)" suffix.
 */
export function rewriteChoices(
  templates: readonly Template[] | undefined,
  refined: readonly Refined[],
  chosen: string | null,
  formatText: (format: string) => string,
  removed: string,
): RewriteChoices {
  const list = templates ?? [];
  const offered = list.filter((tpl) => tpl.visible);
  const others = refined.filter((r) => !offered.some((tpl) => tpl.id === r.format));
  const versionName = (r: Refined) => (r.templateName && r.templateName !== '' ? r.templateName : formatText(r.format));
  const options = [
    ...offered.map((tpl) => ({ value: tpl.id, label: tpl.name })),
    ...others.map((r) => {
      const still = list.find((tpl) => tpl.id === r.format);
      return { value: r.format, label: still ? still.name : `${versionName(r)} ${removed}` };
    }),
  ];
  const selected = chosen ?? offered[0]?.id ?? refined[0]?.format ?? null;
  const version = refined.find((r) => r.format === selected);
  const template = list.find((tpl) => tpl.id === selected);
  const name = template?.name ?? (version ? versionName(version) : '');
  return { options, selected, version, template, name };
}
