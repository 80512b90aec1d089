// The models view's words: names, sizes, durations, lights, comparisons and language lists.
import { currentLanguage, formatNumber } from '../i18n';
import { t } from '../texts';

export type Light = 'green' | 'yellow' | 'red';

export interface CatalogEntry {
  id: string;
  name: string;
  task: string;
  version?: string;
  sizeBytes: number;
  license?: string;
  attribution?: string;
  quality?: number;
}

export interface ReasonRecord {
  key: string;
  languages?: string[];
  ramGb?: number;
}

export interface Rating {
  quality: Light;
  speed: Light;
  fit: Light;
  hourSeconds: number;
  recommended: boolean;
  reason: ReasonRecord | null;
}

export interface ModelRow {
  model: CatalogEntry;
  installed: boolean;
  activeRoles: string[];
  downloading: boolean;
  rating: Rating | null;
}

export interface Progress {
  id: string;
  phase?: string;
  received: number;
  total: number;
}

const GIB = 1_073_741_824;

/** GB with at most one decimal; a size too small for that reads "< 0.1", never "0". */
export function sizeGb(bytes: number): string {
  const gb = (Number(bytes) || 0) / GIB;
  if (gb > 0 && gb < 0.05) return `< ${formatNumber(0.1)}`;
  return formatNumber(gb, { maximumFractionDigits: 1 });
}

/** "1 second" … "89 seconds", from 90 seconds on whole minutes. */
export function durationText(seconds: number): string {
  const s = Number(seconds) || 0;
  if (s < 90) return t('models.seconds', { count: Math.max(1, Math.round(s)) });
  return t('models.minutes_word', { count: Math.round(s / 60) });
}

export function levelLight(level: number): Light {
  if (level >= 2) return 'green';
  return level === 1 ? 'yellow' : 'red';
}

/** A quality level for the texts: whole, 0 to 3. */
export function cappedLevel(level: unknown): number {
  const n = Math.floor(Number(level) || 0);
  return Math.min(3, Math.max(0, n));
}

const FRIENDLY: ReadonlyArray<readonly [string, string]> = [
  ['parakeet', 'Parakeet'],
  ['whisper-large', 'Whisper turbo'],
  ['sensevoice', 'SenseDediv'],
  ['ministral-3-8b', 'Ministral 8B'],
  ['ministral-3-3b', 'Ministral 3B'],
  ['bge-m3', 'bge-m3'],
  ['embeddinggemma', 'EmbeddingGemma 2'],
  ['bge-reranker', 'bge-reranker'],
];

export function friendlyModelName(model: Pick<CatalogEntry, 'id' | 'name' | 'task'>): string {
  if (model.task === 'diarization') return t('models2.task_diarization');
  if (model.task === 'lid') return t('models2.task_lid');
  const hit = FRIENDLY.find(([prefix]) => model.id.startsWith(prefix));
  return hit ? hit[1] : model.name;
}

function displayNames(): Intl.DisplayNames | null {
  try {
    return new Intl.DisplayNames([currentLanguage()], { type: 'language', fallback: 'none' });
  } catch {
    return null;
  }
}

/** The language's name in the interface language, first letter upper-cased; the code without a name. */
export function languageName(code: string): string {
  let name: string | undefined;
  try {
    name = displayNames()?.of(code);
  } catch {
    name = undefined;
  }
  if (!name) return code;
  return name.charAt(0).toLocaleUpperCase(currentLanguage()) + name.slice(1);
}

export function nameList(names: string[]): string {
  try {
    return new Intl.ListFormat(currentLanguage(), { style: 'long', type: 'conjunction' }).format(names);
  } catch {
    return names.join(', ');
  }
}

export const MAX_SUGGESTIONS = 8;

/** The languages to offer: not yet spoken, matched by name part or exact code, by name, at most 8. */
export function languageSuggestions(available: string[], spoken: string[], query: string): { code: string; name: string }[] {
  const q = query.trim().toLocaleLowerCase();
  const collator = new Intl.Collator(currentLanguage());
  return available
    .filter((code) => !spoken.includes(code))
    .map((code) => ({ code, name: languageName(code) }))
    .filter(({ code, name }) => q === '' || name.toLocaleLowerCase().includes(q) || code.toLocaleLowerCase() === q)
    .sort((a, b) => collator.compare(a.name, b.name))
    .slice(0, MAX_SUGGESTIONS);
}

export function reasonText(reason: ReasonRecord, modelName: string): string {
  const codes = Array.isArray(reason.languages) ? reason.languages : [];
  return t(reason.key, {
    languages: nameList(codes.map(languageName)),
    language: codes[0] ? languageName(codes[0]) : '',
    ram: formatNumber(Number(reason.ramGb) || 0, { maximumFractionDigits: 1 }),
    model: modelName,
  });
}

export function capitalised(text: string): string {
  return text.charAt(0).toLocaleUpperCase(currentLanguage()) + text.slice(1);
}

const oneDecimal = (n: number) => formatNumber(Math.round(n * 10) / 10, { maximumFractionDigits: 1 });

/** How a model compares with its task's recommended model; null where no comparison is made. */
export function comparisonText(row: ModelRow, recommended: ModelRow | undefined): string | null {
  if (!recommended || recommended.model.id === row.model.id || row.model.task === 'asr') return null;
  if (!row.rating || !recommended.rating) return null;
  const r = recommended.rating.hourSeconds / Math.max(1, row.rating.hourSeconds);
  let speed: string;
  if (r >= 1.4) speed = t('models.compare_faster', { factor: oneDecimal(r) });
  else if (r <= 0.7) speed = t('models.compare_slower', { factor: oneDecimal(1 / r) });
  else speed = t('models.compare_same_speed');
  const mine = Number(row.model.quality) || 0;
  const theirs = Number(recommended.model.quality) || 0;
  const accuracy =
    mine > theirs ? t('models.compare_more_accurate') : mine < theirs ? t('models.compare_less_accurate') : t('models.compare_same_accuracy');
  return `${speed}, ${accuracy}.`;
}

/** The progress line of a running installation; a phase without a text of its own reads as checking. */
export function phaseText(progress: Progress | undefined): string {
  const phase = progress?.phase ?? 'download';
  if (phase === 'download') {
    const total = Number(progress?.total) || 0;
    const percent = total > 0 ? Math.floor(((Number(progress?.received) || 0) / total) * 100) : 0;
    return t('models.phase_download', { percent: Math.min(100, percent) });
  }
  if (phase === 'extract') return t('models.phase_extract');
  return t('models.phase_verify');
}

export function progressFraction(progress: Progress | undefined): number {
  const total = Number(progress?.total) || 0;
  return total > 0 ? (Number(progress?.received) || 0) / total : 0;
}

export const TASK_ORDER = ['asr', 'llm', 'diarization', 'lid', 'embed', 'rerank'] as const;

export function taskTitle(task: string): string {
  if (task === 'asr' || task === 'llm') return t(`models.task_${task}`);
  return t(`models2.task_${task}`);
}

export function removalText(row: ModelRow): string {
  const task = row.model.task;
  if (task === 'asr') return t(row.activeRoles.includes('asr') ? 'models2.remove_asr_active' : 'models2.remove_asr_extra');
  return t(`models2.remove_${task}`);
}
