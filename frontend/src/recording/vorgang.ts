// The fields of a recording the recording view and its panels read.
import type { Anonymized } from './anonymize';
import type { Refined } from './templates';
import type { Segment, SpeakerInfo } from './transcript';

export interface Summary {
  summary: string;
  tasks?: string[] | null;
  deadlines?: string[] | null;
  openPoints?: string[] | null;
}

/** What an imported file's kept audio lacks: silent stretches for damaged parts, a device's QP mode. */
export interface AudioNotes {
  qpMode?: boolean | null;
  damaged?: { startSeconds: number; seconds: number }[] | null;
  /** An imported file that ended before its stated length: where its kept audio ends. */
  endedEarlyMs?: number | null;
}

export interface Vorgang {
  id: string;
  title?: string | null;
  text?: string | null;
  rawText?: string | null;
  status?: string | null;
  category?: string | null;
  kind?: string | null;
  origin?: string | null;
  source?: string | null;
  originalName?: string | null;
  inserted?: boolean | null;
  notInserted?: boolean | null;
  targetApp?: string | null;
  recordedMs: number;
  durationSeconds?: number | null;
  hasAudio?: boolean | null;
  summary?: Summary | null;
  summaryStale?: boolean | null;
  refined?: Refined[] | null;
  anonymized?: Anonymized | null;
  asrModel?: string | null;
  llmModel?: string | null;
  promptVersion?: string | null;
  language?: string | null;
  timings?: { asrMs?: number | null; polishMs?: number | null; summaryMs?: number | null } | null;
  errorCode?: string | null;
  folderId?: string | null;
  labels?: string[] | null;
  typeId?: string | null;
  typeState?: string | null;
  typeConfidence?: number | null;
  speakerCount?: number | null;
  segments?: Segment[] | null;
  speakers?: SpeakerInfo[] | null;
  audioNotes?: AudioNotes | null;
}

/** A summary as one text: the summary, then each task, deadline and open point after "• ". */
export function summaryText(summary: Summary): string {
  const items = [...(summary.tasks ?? []), ...(summary.deadlines ?? []), ...(summary.openPoints ?? [])];
  return [summary.summary, ...items.map((item) => `• ${item}`)].join('\n');
}
