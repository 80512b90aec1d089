// The save dialog behind the downloads folder, shared by the exports of these views.
import { appCommands, invokeShell } from '../bridge';
import { showToast } from '../toast';
import { t } from '../texts';

/** The downloads folder, or null when there is none; throws when it cannot be asked. */
export async function downloadsFolder(): Promise<string | null> {
  const answer = await appCommands.downloads_dir();
  return typeof answer === 'string' && answer !== '' ? answer : null;
}

export function defaultPath(dir: string | null, name: string): string {
  return dir ? `${dir.replace(/\/+$/u, '')}/${name}` : name;
}

/** The chosen path, or null when the dialog was cancelled. */
export async function askSavePath(dir: string | null, name: string, filter: { name: string; extensions: string[] }): Promise<string | null> {
  const path = await invokeShell('dialog.save', {
    title: t('native.dialog.save_title'),
    defaultPath: defaultPath(dir, name),
    filters: [filter],
  });
  return typeof path === 'string' && path !== '' ? path : null;
}

/** Shows the file in the file manager; when none answers, says so and where the file is. */
export async function revealFile(path: string): Promise<void> {
  try {
    await appCommands.reveal_file(path);
  } catch {
    showToast('bad', t('linux.reveal_failed', { path }));
  }
}
