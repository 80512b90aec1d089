// Saving a recording's text, summary or rewritten version as Word, email or plain text.
import { appCommands, errorText } from '../bridge';
import { parentFolderName } from '../library/folderActions';
import { exportFileName } from '../lock';
import { askSavePath, downloadsFolder, revealFile } from '../privacy/saveFile';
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
  /** Whether the text is the line markup (a summary, a rewrite) rather than plain text (a transcript). */
  markup: boolean;
  /** Appended to the title in the suggested file name only. */
  suffix?: string;
}

export async function exportText({ recordedMs, title, format, text, generated, markup, suffix = '' }: TextExport): Promise<void> {
  const name = exportFileName(recordedMs, `${title ?? ''}${suffix}`, format);
  let dir: string | null = null;
  try {
    dir = await downloadsFolder();
  } catch {
    dir = null;
  }
  try {
    const path = await askSavePath(dir, name, { name: filterName(format), extensions: [format] });
    if (path === null) return;
    if (format === 'docx') await appCommands.export_docx(path, title ?? '', text, generated, markup);
    else if (format === 'eml') await appCommands.export_eml(path, title ?? '', text, generated, markup);
    else await appCommands.export_txt(path, text);
    showToast('ok', t('entry.saved_in', { folder: parentFolderName(path) }), {
      label: t('entry.reveal'),
      run: () => void revealFile(path),
    });
  } catch (error) {
    showToast('bad', errorText(error));
  }
}
