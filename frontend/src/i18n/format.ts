import { t } from '../texts';
import { currentLanguage } from './texts';

const DAY_MS = 86_400_000;

const formatters = new Map<string, Intl.DateTimeFormat>();

function dateFormat(options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const lang = currentLanguage();
  // A formatter keeps the zone it was made in; the clock's zone may change
  // while the program runs. Its offset tells that cheaply (asking the zone's
  // name makes a formatter each time).
  const offset = new Date().getTimezoneOffset();
  const id = `${lang} ${offset} ${JSON.stringify(options)}`;
  let f = formatters.get(id);
  if (!f) {
    f = new Intl.DateTimeFormat(lang, options);
    formatters.set(id, f);
  }
  return f;
}

// Newer ICU puts narrow or no-break spaces before "PM"; the interface uses plain ones.
function plainSpaces(text: string): string {
  return text.replace(/[\u202f\u00a0]/g, ' ');
}

/** A number in the interface language's manner, e.g. `{ maximumFractionDigits: 1 }`. */
export function formatNumber(value: number, options?: Intl.NumberFormatOptions): string {
  return new Intl.NumberFormat(currentLanguage(), options).format(value);
}

/** An amount in euros without cents. */
export function formatEuro(value: number): string {
  return formatNumber(value, { style: 'currency', currency: 'EUR', minimumFractionDigits: 0, maximumFractionDigits: 0 });
}

/** Bytes as binary gigabytes with at most one decimal (the number alone, no unit). */
export function formatGigabytes(bytes: number): string {
  return formatNumber(Math.max(0, bytes) / 1_073_741_824, { maximumFractionDigits: 1 });
}

/** Bytes in decimal units: GB with at most one decimal, MB with one decimal below 10 MB, else KB (at least 1). */
export function formatByteSize(bytes: number): string {
  const b = Math.max(0, bytes);
  if (b >= 1e9) return t('brain.bytes_gb', { value: formatNumber(b / 1e9, { maximumFractionDigits: 1 }) });
  if (b >= 1e6) {
    const digits = b < 1e7 ? 1 : 0;
    return t('brain.bytes_mb', { value: formatNumber(b / 1e6, { minimumFractionDigits: digits, maximumFractionDigits: digits }) });
  }
  return t('brain.bytes_kb', { value: formatNumber(Math.max(1, Math.round(b / 1e3))) });
}

function localMidnight(ms: number): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/**
 * Calendar days between two instants on their local dates; rounding absorbs
 * the 23- and 25-hour days of clock changes.
 */
export function dayDistance(from: number, to: number): number {
  return Math.round((localMidnight(to) - localMidnight(from)) / DAY_MS);
}

export type RelativeDay = 'today' | 'yesterday' | 'dayBeforeYesterday' | 'weekday' | 'date';

export function relativeDay(time: number, now: number = Date.now()): RelativeDay {
  const distance = dayDistance(time, now);
  if (distance <= 0) return 'today';
  if (distance === 1) return 'yesterday';
  // English has no single word for it.
  if (distance === 2 && currentLanguage() === 'de') return 'dayBeforeYesterday';
  if (distance <= 6) return 'weekday';
  return 'date';
}

export type DayBucket = 'today' | 'yesterday' | 'week' | 'older';

export function dayBucket(time: number, now: number = Date.now()): DayBucket {
  const distance = dayDistance(time, now);
  if (distance <= 0) return 'today';
  if (distance === 1) return 'yesterday';
  if (distance <= 6) return 'week';
  return 'older';
}

export interface WhenOptions {
  /** Add the time of day (default true). */
  time?: boolean;
  /** Add seconds to the time (default false). */
  seconds?: boolean;
  now?: number;
}

/** "Yesterday, 11:59 PM", "Vorgestern, 08:05", "Monday, 09:30 AM" or, from seven days back, the date alone. */
export function formatWhen(time: number, options: WhenOptions = {}): string {
  const { time: withTime = true, seconds = false, now = Date.now() } = options;
  const kind = relativeDay(time, now);
  if (kind === 'date') return formatDate(time);
  let word: string;
  if (kind === 'today') word = t('date.today');
  else if (kind === 'yesterday') word = t('date.yesterday');
  else if (kind === 'dayBeforeYesterday') word = t('date.day_before_yesterday');
  else word = dateFormat({ weekday: 'long' }).format(time);
  if (!withTime) return word;
  const clock = dateFormat(
    seconds ? { hour: '2-digit', minute: '2-digit', second: '2-digit' } : { hour: '2-digit', minute: '2-digit' },
  ).format(time);
  return `${word}, ${plainSpaces(clock)}`;
}

/** The calendar date alone, as `formatWhen` shows it from seven days back. */
export function formatDate(time: number): string {
  return dateFormat({ day: '2-digit', month: '2-digit', year: 'numeric' }).format(time);
}

/** Whole seconds as "m:ss", from an hour on "h:mm:ss"; negative counts as 0. */
export function formatDuration(seconds: number): string {
  const total = Number.isFinite(seconds) ? Math.max(0, Math.round(seconds)) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}
