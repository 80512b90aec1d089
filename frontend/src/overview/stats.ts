// The statistics cards' figures and the overview's fixed lists.
import { formatNumber } from '../i18n';
import { t } from '../texts';

/** The picker's filter, also used by the self test. */
export const AUDIO_FILE_EXTENSIONS = [
  'mp3', 'wav', 'm4a', 'aac', 'flac', 'ogg', 'opus', 'ds2', 'dss', 'mp4',
  'MP3', 'WAV', 'M4A', 'DS2', 'DSS', 'MP4',
] as const;

export const HINT_CLOSED_KEY = 'dovar.brain.overview-hint-closed';

export interface AppUsage {
  bundle: string | null;
  name: string;
  words: number;
  share: number;
}

export interface StatsView {
  totalWords: number;
  books: number;
  growthPercent: number | null;
  wordsLastMonth: number;
  month: { savedEur: number; savedVsAssistantHours: number };
  wpm: number | null;
  fasterThanPercent: number | null;
  correctionsTotal: number;
  byApp: AppUsage[];
}

const num = (v: unknown, fallback = 0): number => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const numOrNull = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export function readStats(answer: unknown): StatsView | null {
  if (!answer || typeof answer !== 'object') return null;
  const a = answer as Record<string, unknown>;
  const month = (a.month && typeof a.month === 'object' ? a.month : {}) as Record<string, unknown>;
  return {
    totalWords: num(a.totalWords),
    books: num(a.books),
    growthPercent: numOrNull(a.growthPercent),
    wordsLastMonth: num(a.wordsLastMonth),
    month: { savedEur: num(month.savedEur), savedVsAssistantHours: num(month.savedVsAssistantHours) },
    wpm: numOrNull(a.wpm),
    fasterThanPercent: numOrNull(a.fasterThanPercent),
    correctionsTotal: num(a.correctionsTotal),
    byApp: Array.isArray(a.byApp) ? (a.byApp as AppUsage[]).filter((e) => e && typeof e === 'object') : [],
  };
}

/** "That is 2.5 books.", from a tenth of a book on; the plural by the whole books. */
export function booksLine(books: number): string | null {
  if (!(books >= 0.1)) return null;
  return t('stats.books', { count: Math.floor(books), books: formatNumber(books, { maximumFractionDigits: 1 }) });
}

/** "+12 % this month"; nothing without a growth figure or without words last month. */
export function growthLine(growthPercent: number | null, wordsLastMonth: number): string | null {
  if (growthPercent === null || !(wordsLastMonth > 0)) return null;
  const sign = growthPercent >= 0 ? '+' : '';
  return `${sign}${formatNumber(growthPercent, { maximumFractionDigits: 1 })} % ${t('stats.this_month')}`;
}

/** The share bar's width in percent: never thinner than 3. */
export function shareWidth(share: number): number {
  return Math.min(100, Math.max(3, Number.isFinite(share) ? share : 0));
}

/** The knowledge hint's stored state; storage that fails reads as not closed. */
export function hintClosed(): boolean {
  try {
    return window.localStorage.getItem(HINT_CLOSED_KEY) === '1';
  } catch {
    return false;
  }
}

export function closeHint(): void {
  try {
    window.localStorage.setItem(HINT_CLOSED_KEY, '1');
  } catch {
    // A failed write only means the hint comes back next time.
  }
}
