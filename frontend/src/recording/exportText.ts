// Saving a recording's text, summary or rewritten version as Word, email or plain text.
import { appCommands, errorText, invokeShell } from '../bridge';
import { parentFolderName } from '../library/folderActions';
import { exportFileName } from '../lock';
import { showToast } from '../toast';
import { t } from '../texts';

export type TextFormat = 'docx' | 'eml' | 'txt';

export function filterName(format: TextFormat): string {
  if (format === 'docx') return 'Word';
  return format === 'eml' ? t('entry.email') : t('entry.text_file');
}

export interface TextExport {
  recordedMs: number;
  title: string | null | undefined;
  format: TextFormat;
  text: string;
  generated: boolean;
  /** Appended to the title in the suggested file name only. */
  suffix?: string;
}

export async function exportText({ recordedMs, title, format, text, generated, suffix = '' }: TextExport): Promise<void> {
  const name = exportFileName(recordedMs, `${title ?? ''}${suffix}`, format);
  let dir: string | null = null;
  try {
    const answer = await appCommands.downloads_dir();
    dir = typeof answer === 'string' && answer !== '' ? answer : null;
  } catch {
    dir = null;
  }
  try {
    const path = await invokeShell('dialog.save', {
      title: t('native.dialog.save_title'),
      defaultPath: dir ? `${dir.replace(/\/+$/u, '')}/${name}` : name,
      filters: [{ name: filterName(format), extensions: [format] }],
    });
    if (typeof path !== 'string' || path === '') return;
    if (format === 'docx') await appCommands.export_docx(path, title ?? '', text, generated);
    else if (format === 'eml') await appCommands.export_eml(path, title ?? '', text, generated);
    else await appCommands.export_txt(path, text);
    showToast('ok', t('entry.saved_in', { folder: parentFolderName(path) }), {
      label: t('entry.reveal'),
      run: () => void appCommands.reveal_file(path).catch(() => undefined),
    });
  } catch (error) {
    showToast('bad', errorText(error));
  }
}
