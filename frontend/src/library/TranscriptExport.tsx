// The transcript's copy menu, its export dialog and the file export.
import { useState } from 'react';
import { appCommands, errorText, invokeShell } from '../bridge';
import { Button, Modal, Segmented, Toggle } from '../kit';
import { exportFileName, type MenuItem } from '../lock';
import { revealFile } from '../privacy/saveFile';
import { showToast } from '../toast';
import { t } from '../texts';
import { parentFolderName } from './folderActions';

export const TRANSCRIPT_FORMATS = ['txt', 'srt', 'vtt', 'docx', 'pdf', 'md'] as const;
export type TranscriptFormat = (typeof TRANSCRIPT_FORMATS)[number];

export interface TranscriptOptions {
  format: string;
  timestamps: boolean;
  speakers: boolean;
}

export interface ExportedRecording {
  id: string;
  title?: string | null;
  recordedMs: number;
}

const subtitles = (format: string) => format === 'srt' || format === 'vtt';

/** The options sent for a format: subtitles always carry their times; no speakers without them. */
export function transcriptOptions(format: string, timestamps: boolean, speakers: boolean, speakersShown: boolean): TranscriptOptions {
  return { format, timestamps: subtitles(format) ? true : timestamps, speakers: speakersShown && speakers };
}

export function transcriptCopyMenuItems(recording: { id: string }, speakersShown: boolean): MenuItem[] {
  const copy = (timestamps: boolean, speakers: boolean) => async () => {
    try {
      const text = await appCommands.transcript_text(recording.id, { format: 'txt', timestamps, speakers });
      await appCommands.copy_text(typeof text === 'string' ? text : '', false);
      showToast('ok', t('common.copied'));
    } catch (error) {
      showToast('bad', errorText(error));
    }
  };
  return [
    { label: t('transcript.copy_plain'), run: copy(false, false) },
    { label: t('transcript.copy_times'), run: copy(true, false) },
    { label: t('transcript.copy_speakers'), enabled: speakersShown, run: copy(false, true) },
    { label: t('transcript.copy_both'), enabled: speakersShown, run: copy(true, true) },
  ];
}

export async function exportTranscriptFile(recording: ExportedRecording, options: TranscriptOptions): Promise<void> {
  const name = exportFileName(recording.recordedMs, recording.title, options.format);
  let dir: string | null = null;
  try {
    const answer = await appCommands.downloads_dir();
    dir = typeof answer === 'string' && answer !== '' ? answer : null;
  } catch {
    dir = null;
  }
  try {
    const path = await invokeShell('dialog.save', {
      defaultPath: dir ? `${dir.replace(/\/+$/u, '')}/${name}` : name,
      filters: [{ name: t(`transcript.format_${options.format}`), extensions: [options.format] }],
    });
    if (typeof path !== 'string' || path === '') return;
    await appCommands.transcript_export(recording.id, path, options);
    showToast('ok', t('transcript.exported', { folder: parentFolderName(path) }), {
      label: t('transcript.reveal'),
      run: () => void revealFile(path),
    });
  } catch (error) {
    showToast('bad', errorText(error));
  }
}

export interface TranscriptExportDialogProps {
  recording: ExportedRecording;
  open: boolean;
  speakersShown: boolean;
  onClose: () => void;
}

export function TranscriptExportDialog({ recording, open, speakersShown, onClose }: TranscriptExportDialogProps) {
  const [format, setFormat] = useState<TranscriptFormat>('docx');
  const [timestamps, setTimestamps] = useState(true);
  const [speakers, setSpeakers] = useState(true);
  const always = subtitles(format);
  const run = () => {
    void appCommands.log_ui('entry.transcript_export');
    onClose();
    void exportTranscriptFile(recording, transcriptOptions(format, timestamps, speakers, speakersShown));
  };
  return (
    <Modal
      open={open}
      onClose={onClose}
      title={t('transcript.export_title')}
      footer={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button variant="primary" icon="download" onClick={run}>
            {t('transcript.export_run')}
          </Button>
        </>
      }
    >
      <Segmented
        label={t('transcript.format')}
        value={format}
        options={TRANSCRIPT_FORMATS.map((f) => ({ value: f, label: t(`transcript.format_${f}`) }))}
        onChange={setFormat}
      />
      <p className="transcript-export-hint">{t(`transcript.format_hint_${format}`)}</p>
      <div className="transcript-export-switches">
        <Toggle
          checked={always ? true : timestamps}
          disabled={always}
          onChange={setTimestamps}
          label={t('transcript.timestamps')}
          description={always ? t('transcript.timestamps_always') : undefined}
        />
        {speakersShown && (
          <Toggle
            checked={speakers}
            onChange={setSpeakers}
            label={t('transcript.speakers')}
            description={t('transcript.speakers_hint')}
          />
        )}
      </div>
    </Modal>
  );
}
