import { t } from '../texts';
import { formatNumber } from '../i18n';

/** One model download as `downloads_list` and "model-progress" give it. */
export interface DownloadProgress {
  id: string;
  phase: string;
  received: number;
  total: number;
}

/** A recording being recognised ("vorgang-progress" in phase "asr"). */
export interface ProcessingProgress {
  id: string;
  phase: string;
  fraction: number;
}

export interface QueuePosition {
  position: number;
  total: number;
}

export interface SpeedSample {
  time: number;
  received: number;
  /** Bytes per second, smoothed; 0 until a second sample came. */
  speed: number;
}

/** Samples closer together than this say little about the speed. */
export const SPEED_SAMPLE_MS = 800;

export function nextSpeedSample(previous: SpeedSample | undefined, received: number, now: number): SpeedSample {
  if (!previous) return { time: now, received, speed: 0 };
  const elapsed = now - previous.time;
  if (elapsed <= SPEED_SAMPLE_MS) return previous;
  const rate = (received - previous.received) / (elapsed / 1000);
  const speed = previous.speed === 0 ? rate : 0.7 * previous.speed + 0.3 * rate;
  return { time: now, received, speed };
}

/** Replaces the model's entry in place, appends a new one, drops a finished one. */
export function applyDownload(list: readonly DownloadProgress[], record: DownloadProgress): DownloadProgress[] {
  if (record.phase === 'done') return list.filter((d) => d.id !== record.id);
  const at = list.findIndex((d) => d.id === record.id);
  if (at < 0) return [...list, record];
  const next = list.slice();
  next[at] = record;
  return next;
}

const ENDS_PROCESSING = new Set(['done', 'error', 'summary', 'loading']);

export function applyProcessing(list: readonly ProcessingProgress[], record: ProcessingProgress): readonly ProcessingProgress[] {
  if (ENDS_PROCESSING.has(record.phase)) return list.filter((p) => p.id !== record.id);
  if (record.phase !== 'asr') return list;
  const at = list.findIndex((p) => p.id === record.id);
  if (at < 0) return [...list, record];
  const next = list.slice();
  next[at] = record;
  return next;
}

export interface ActivityLine {
  text: string;
  /** What the bar below shows, 0 to 1. */
  ratio: number;
  /** The download the cancel button stops, if any. */
  cancelId: string | null;
}

function timeLeft(seconds: number): string | null {
  if (!Number.isFinite(seconds) || seconds <= 0) return null;
  return seconds < 60
    ? t('activity.seconds_left', { count: Math.ceil(seconds) })
    : t('activity.minutes_left', { count: Math.ceil(seconds / 60) });
}

function downloadLabel(phase: string): string {
  if (phase === 'download') return 'activity.downloading';
  if (phase === 'verify') return 'activity.verifying';
  return 'activity.extracting';
}

/** The strip's line, or null when nothing runs. */
export function activityLine(
  downloads: readonly DownloadProgress[],
  speeds: ReadonlyMap<string, SpeedSample>,
  names: ReadonlyMap<string, string>,
  processing: readonly ProcessingProgress[],
  queue: QueuePosition | null,
): ActivityLine | null {
  if (downloads.length > 0) {
    const first = downloads[0];
    let received = 0;
    let size = 0;
    let speed = 0;
    for (const d of downloads) {
      received += d.received;
      size += d.total;
      speed += speeds.get(d.id)?.speed ?? 0;
    }
    const ratio = size > 0 ? received / size : 0;
    let text = t(downloadLabel(first.phase), { name: names.get(first.id) ?? first.id });
    if (downloads.length > 1) text += ` +${downloads.length - 1}`;
    text += ` · ${formatNumber(Math.floor(ratio * 100))} %`;
    if (speed > 0) {
      const left = timeLeft((size - received) / speed);
      if (left) text += ` · ${left}`;
    }
    return { text, ratio, cancelId: first.id };
  }
  if (processing.length > 0) {
    const fraction = processing[0].fraction;
    let text = t('activity.processing', { percent: Math.round(fraction * 100) });
    if (queue && queue.total > 1) text += ` · ${t('intake.queue', { position: queue.position, total: queue.total })}`;
    return { text, ratio: fraction, cancelId: null };
  }
  return null;
}
