// The folder and label actions of the sidebar and the organise menus.
import { useSyncExternalStore } from 'react';
import { appCommands, errorCode, errorText, invokeShell, listenEvent, runWithToast } from '../bridge';
import { askName, confirmAction, promptDialog } from '../kit';
import { downloadsFolder, revealFile } from '../privacy/saveFile';
import { dismissToast, showToast } from '../toast';
import { t } from '../texts';
import type { Folder, Label } from './folderTree';
import { randomLabelColor } from './palette';

export const PASSWORD_MIN = 4;

/** The name of the directory that holds `path`. */
export function parentFolderName(path: string): string {
  const parts = path.split('/').filter((p) => p !== '');
  return parts.length >= 2 ? parts[parts.length - 2] : '/';
}

/** Asks for a folder name, then creates it; the new folder's id. */
export async function createFolder(parentId: string | null): Promise<string | undefined> {
  const name = await askName(
    t(parentId ? 'folders.new_sub_title' : 'folders.new_title'),
    t('folders.name'),
    t('folders.create'),
  );
  if (name === null) return undefined;
  const created = (await runWithToast(() => appCommands.folder_create(name, parentId))) as { id?: string } | undefined;
  return created?.id;
}

export async function createLabel(): Promise<Label | undefined> {
  const name = await askName(t('folders.label_new_title'), t('folders.label_name'), t('folders.create'));
  if (name === null) return undefined;
  const created = (await runWithToast(() => appCommands.label_create(name, randomLabelColor()))) as Label | undefined;
  return created && typeof created.id === 'string' ? created : undefined;
}

export function moveRecordings(ids: readonly string[], folderId: string | null): Promise<unknown> {
  return runWithToast(() => appCommands.vorgang_move([...ids], folderId), 'folders.moved');
}

// The two passwords never leave this function except as the command's argument.
async function askNewPassword(title: string, body: string): Promise<string | undefined> {
  const answer = await promptDialog({
    title,
    body,
    fields: [
      { key: 'password', label: t('folders.password'), type: 'password' },
      { key: 'repeat', label: t('folders.password_repeat'), type: 'password' },
    ],
    actions: [{ id: 'ok', label: t('folders.lock_confirm'), variant: 'primary', needsInput: true }],
    matching: ['password', 'repeat'],
  });
  if (!answer || answer.action !== 'ok') return undefined;
  const password = answer.values.password ?? '';
  if (password !== (answer.values.repeat ?? '')) return undefined;
  if (Array.from(password).length < PASSWORD_MIN) {
    showToast('bad', t('folders.password_short'));
    return undefined;
  }
  return password;
}

export async function lockFolder(folder: Folder): Promise<void> {
  const password = await askNewPassword(t('folders.lock_title', { name: folder.name }), t('folders.lock_body'));
  if (password === undefined) return;
  await runWithToast(() => appCommands.folder_lock_set(folder.id, password), 'folders.locked_done');
}

export async function resetFolderPassword(folder: Folder): Promise<boolean> {
  const password = await askNewPassword(t('folders.reset_title', { name: folder.name }), t('folders.reset_body'));
  if (password === undefined) return false;
  const done = await runWithToast(async () => {
    await appCommands.folder_lock_reset(folder.id, password);
    return true;
  }, 'folders.reset_done');
  return done === true;
}

// The last failure toast of each folder's unlock, so that a later success takes it away.
const unlockToasts = new Map<string, number>();

function unlockFailed(folder: Folder, byOwner: boolean, error: unknown): void {
  const code = errorCode(error);
  const message = typeof error === 'object' && error !== null ? String((error as { message?: unknown }).message ?? '') : '';
  let text = errorText(error);
  if (code === 'E-LOCK-02' && message.includes('wait:')) text = t('folders.wait');
  else if (code === 'E-LOCK-02') text = t(byOwner ? 'folders.owner_refused' : 'folders.wrong_password', { name: folder.name });
  const earlier = unlockToasts.get(folder.id);
  if (earlier !== undefined) dismissToast(earlier);
  unlockToasts.set(folder.id, showToast('bad', text));
}

function unlockDone(folder: Folder): void {
  const earlier = unlockToasts.get(folder.id);
  if (earlier !== undefined) dismissToast(earlier);
  unlockToasts.delete(folder.id);
}

/** True when the folder is open afterwards. */
export async function unlockFolder(folder: Folder): Promise<boolean> {
  const answer = await promptDialog({
    title: t('folders.unlock_title', { name: folder.name }),
    fields: [{ key: 'password', label: t('folders.password'), type: 'password' }],
    actions: [
      { id: 'forgot', label: t('folders.forgot'), variant: 'ghost' },
      { id: 'owner', label: t('folders.touch_id') },
      { id: 'unlock', label: t('folders.unlock'), variant: 'primary', needsInput: true },
    ],
  });
  if (!answer) return false;
  if (answer.action === 'forgot') {
    const reset = await resetFolderPassword(folder);
    if (reset) unlockDone(folder);
    return reset;
  }
  const byOwner = answer.action === 'owner';
  try {
    if (byOwner) await appCommands.folder_unlock_owner(folder.id);
    else await appCommands.folder_unlock(folder.id, answer.values.password ?? '');
    unlockDone(folder);
    return true;
  } catch (error) {
    unlockFailed(folder, byOwner, error);
    return false;
  }
}

/** The locked folder that keeps a recording closed: its own or the nearest one above it. */
export function lockingFolder(folderId: string | null | undefined, folders: readonly Folder[]): Folder | undefined {
  const byId = new Map(folders.map((f) => [f.id, f]));
  let at = folderId ? byId.get(folderId) : undefined;
  const seen = new Set<string>();
  while (at && !seen.has(at.id)) {
    if (at.locked && at.sealed) return at;
    seen.add(at.id);
    at = at.parentId ? byId.get(at.parentId) : undefined;
  }
  return folderId ? byId.get(folderId) : undefined;
}

export async function deleteFolder(folder: Folder): Promise<void> {
  const answer = await promptDialog({
    title: t('folders.delete_title', { name: folder.name }),
    body: t('folders.delete_body'),
    fields: [],
    actions: [
      { id: 'all', label: t('folders.delete_all'), variant: 'danger' },
      { id: 'keep', label: t('folders.delete_keep'), variant: 'primary' },
    ],
  });
  if (!answer) return;
  const withRecordings = answer.action === 'all';
  if (withRecordings) {
    const sure = await confirmAction({
      title: t('folders.delete_all_confirm_title'),
      body: t('folders.delete_all_confirm_body'),
      confirmLabel: t('confirm.delete_button'),
      danger: true,
    });
    if (!sure) return;
  }
  await runWithToast(() => appCommands.folder_delete(folder.id, withRecordings), 'folders.deleted');
}

// ---- zip export, with the running exports' progress for the sidebar ----

export interface ZipProgress {
  done: number;
  total: number;
}

let running = new Map<string, ZipProgress>();
const zipListeners = new Set<() => void>();

function setRunning(folderId: string, progress: ZipProgress | undefined): void {
  const next = new Map(running);
  if (progress) next.set(folderId, progress);
  else next.delete(folderId);
  running = next;
  for (const l of [...zipListeners]) l();
}

const subscribeZip = (listener: () => void) => {
  zipListeners.add(listener);
  return () => {
    zipListeners.delete(listener);
  };
};

/** The progress of the export running for each folder. */
export function useZipExports(): ReadonlyMap<string, ZipProgress> {
  return useSyncExternalStore(subscribeZip, () => running, () => running);
}

async function downloadsDir(): Promise<string | null> {
  try {
    return await downloadsFolder();
  } catch {
    return null;
  }
}

export async function exportFolderZip(folder: Folder): Promise<void> {
  if (folder.sealed && !(await unlockFolder(folder))) return;
  const choice = await promptDialog({
    title: t('folders.export_title', { name: folder.name }),
    body: t('folders.export_body'),
    fields: [],
    actions: [
      { id: 'text', label: t('folders.export_with_text') },
      { id: 'audio', label: t('folders.export_audio'), variant: 'primary' },
    ],
  });
  if (!choice) return;
  let name: string;
  try {
    const answer = await appCommands.folder_zip_name(folder.id);
    if (typeof answer !== 'string' || answer === '') return;
    name = answer;
  } catch {
    return;
  }
  const dir = await downloadsDir();
  let path: unknown;
  try {
    path = await invokeShell('dialog.save', {
      title: t('native.dialog.save_title'),
      defaultPath: dir ? `${dir.replace(/\/+$/u, '')}/${name}` : name,
      filters: [{ name: 'ZIP', extensions: ['zip'] }],
    });
  } catch (error) {
    showToast('bad', errorText(error));
    return;
  }
  if (typeof path !== 'string' || path === '') return;
  const target = path;
  setRunning(folder.id, { done: 0, total: 0 });
  const sub = listenEvent('zip-progress', (p) => {
    if (p && p.folderId === folder.id && running.has(folder.id)) setRunning(folder.id, { done: p.done, total: p.total });
  });
  try {
    const count = await appCommands.folder_export_zip(folder.id, target, choice.action === 'text');
    showToast('ok', t('folders.export_done', { count: Number(count) || 0, folder: parentFolderName(target) }), {
      label: t('entry.reveal'),
      run: () => void revealFile(target),
    });
  } catch (error) {
    showToast('bad', errorText(error));
  } finally {
    setRunning(folder.id, undefined);
    sub.then((end) => end(), () => undefined);
  }
}
