import { appCommands, invokeShell, securityCommands, transcriptPlainText } from '../bridge';
import { formatNumber } from '../i18n/format';
import { safeFileName, titleOrFallback, utcDateText } from './fileNames';

export type ExportProgress = (done: number, total: number) => void;

interface ListEntry {
  id: string;
  recordedMs?: number;
  hasAudio?: boolean;
}

interface RecordSummary {
  summary?: string;
  tasks?: string[];
  deadlines?: string[];
  openPoints?: string[];
}

interface FullRecord {
  id?: string;
  title?: string | null;
  text?: string;
  recordedMs?: number;
  hasAudio?: boolean;
  summary?: RecordSummary | null;
}

const SUMMARY_SUFFIX = ' – Zusammenfassung.docx';

export function summaryText(summary: RecordSummary): string {
  const parts = [summary.summary ?? '', ...(summary.tasks ?? []), ...(summary.deadlines ?? []), ...(summary.openPoints ?? [])];
  return parts.filter((p) => p.trim() !== '').join('\n\n');
}

function join(folder: string, name: string): Promise<string> {
  return invokeShell<string>('path.join', { parts: [folder, name] });
}

// Writes every recording into the folder before uninstalling. File names use
// the UTC calendar day, so they do not depend on where the export runs.
export async function exportAllRecordings(folder: string, progress: ExportProgress): Promise<void> {
  const listed = await appCommands.vorgaenge_list();
  const entries: ListEntry[] = Array.isArray(listed) ? (listed as ListEntry[]) : [];
  const total = entries.length;
  const used = new Set<string>();
  for (let i = 0; i < total; i++) {
    progress(i, total);
    const entry = entries[i];
    const record = ((await appCommands.vorgang_get(entry.id)) ?? {}) as FullRecord;
    const title = record.title ?? '';
    let name = safeFileName(`${utcDateText(record.recordedMs ?? entry.recordedMs ?? 0)} ${titleOrFallback(title)}`);
    if (used.has(name)) name = `${name} ${entry.id.slice(0, 8)}`;
    used.add(name);
    await appCommands.export_docx(await join(folder, `${name}.docx`), title, await transcriptPlainText(entry.id), false, false);
    if (record.summary) {
      await appCommands.export_docx(await join(folder, `${name}${SUMMARY_SUFFIX}`), title, summaryText(record.summary), true, true);
    }
    if (record.hasAudio ?? entry.hasAudio) {
      const info = (await securityCommands.vorgang_audio_info(entry.id)) as { extension?: string } | null;
      await appCommands.export_audio(entry.id, await join(folder, `${name}.${info?.extension ?? 'm4a'}`));
    }
  }
  progress(total, total);
}

// Decimal units: GB with at most one fraction digit from 10⁹ bytes, else whole MB.
export function formatSize(bytes: number): string {
  const b = Number.isFinite(bytes) ? Math.max(0, bytes) : 0;
  if (b >= 1e9) return `${formatNumber(b / 1e9, { maximumFractionDigits: 1 })} GB`;
  return `${formatNumber(b / 1e6, { maximumFractionDigits: 0 })} MB`;
}
