import type { MouseEvent as ReactMouseEvent } from 'react';
import { appCommands, errorText, invokeShell, runWithToast, securityCommands, transcriptPlainText } from '../bridge';
import { revealFile } from '../privacy/saveFile';
import { showToast } from '../toast';
import { t } from '../texts';
import { localDateText, safeFileName, titleOrFallback } from './fileNames';

export interface MenuItem {
  label: string;
  run: () => unknown;
  enabled?: boolean;
  checked?: boolean;
  children?: MenuItem[];
  separatorBefore?: boolean;
}

// What the shell's pop-up menu takes.
export interface ShellMenuItem {
  kind: string;
  text?: string;
  id?: string;
  enabled?: boolean;
  checked?: boolean;
  items?: ShellMenuItem[];
}

// The shell items of a menu description; `runs` gets each item's id.
export function shellMenuItems(items: readonly MenuItem[], runs: Map<string, () => unknown>, prefix = ''): ShellMenuItem[] {
  const out: ShellMenuItem[] = [];
  items.forEach((item, index) => {
    const id = `${prefix}${index}:${item.label}`;
    if (item.separatorBefore) out.push({ kind: 'separator' });
    if (item.children) {
      out.push({ kind: 'submenu', text: item.label, items: shellMenuItems(item.children, runs, `${id}/`) });
      return;
    }
    runs.set(id, item.run);
    const entry: ShellMenuItem = { kind: item.checked === undefined ? 'item' : 'check', text: item.label, id };
    if (item.checked !== undefined) entry.checked = item.checked;
    if (item.enabled === false) entry.enabled = false;
    out.push(entry);
  });
  return out;
}

export async function showContextMenu(items: readonly MenuItem[]): Promise<void> {
  void appCommands.log_ui('menu.context');
  const runs = new Map<string, () => unknown>();
  const chosen = await invokeShell<unknown>('menu.popup', { items: shellMenuItems(items, runs) });
  if (typeof chosen === 'string') await runs.get(chosen)?.();
}

// A right-click handler for one element: its menu only, never the page's.
export function contextMenuHandler(items: readonly MenuItem[] | (() => readonly MenuItem[])) {
  return (event: ReactMouseEvent | MouseEvent) => {
    event.preventDefault();
    event.stopPropagation();
    const list = typeof items === 'function' ? items() : items;
    showContextMenu(list).catch(() => undefined);
  };
}

function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target.closest('input, textarea')) return true;
  const el = target instanceof HTMLElement ? target : target.parentElement;
  return el?.isContentEditable === true;
}

// The shell items of the right click outside any element's own menu.
export function guardMenuItems(target: EventTarget | null, selection: string): ShellMenuItem[] | null {
  if (isEditable(target)) {
    return [
      { kind: 'cut', text: t('menu.cut') },
      { kind: 'copy', text: t('menu.copy') },
      { kind: 'paste', text: t('menu.paste') },
      { kind: 'separator' },
      { kind: 'selectAll', text: t('menu.select_all') },
    ];
  }
  if (selection.trim() !== '') return [{ kind: 'copy', text: t('menu.copy') }];
  return null;
}

// The page-wide guards: no page menu, text menus from the shell, and no
// reload by F5 or Cmd/Ctrl+R. Returns the function that removes them.
export function installGlobalGuards(): () => void {
  const onContextMenu = (event: MouseEvent) => {
    event.preventDefault();
    const items = guardMenuItems(event.target, window.getSelection()?.toString() ?? '');
    if (items) invokeShell('menu.popup', { items }).catch(() => undefined);
  };
  const onKeyDown = (event: KeyboardEvent) => {
    const reload = event.key === 'F5' || ((event.metaKey || event.ctrlKey) && (event.key === 'r' || event.key === 'R'));
    if (reload) event.preventDefault();
  };
  document.addEventListener('contextmenu', onContextMenu);
  window.addEventListener('keydown', onKeyDown, true);
  return () => {
    document.removeEventListener('contextmenu', onContextMenu);
    window.removeEventListener('keydown', onKeyDown, true);
  };
}

export interface RecordingEntry {
  id: string;
  title?: string | null;
  recordedMs: number;
  hasAudio?: boolean;
}

export async function confirmAudioDelete(): Promise<boolean> {
  try {
    const answer = await invokeShell<unknown>('dialog.message', {
      kind: 'warning',
      title: t('security.audio.delete_title'),
      message: t('security.audio.delete_body'),
      buttons: 'okCancel',
      okLabel: t('security.audio.delete_confirm'),
      cancelLabel: t('common.cancel'),
    });
    return answer === true;
  } catch {
    return false;
  }
}

function pathJoin(...parts: string[]): Promise<string> {
  return invokeShell<string>('path.join', { parts });
}

async function folderName(path: string): Promise<string> {
  const split = await invokeShell<{ dir?: string }>('path.split', { path });
  const dir = split?.dir ?? '';
  const parent = await invokeShell<{ name?: string }>('path.split', { path: dir });
  return parent?.name || dir;
}

// "Save audio …": the local calendar day names the file.
export async function saveRecordingAudio(entry: RecordingEntry): Promise<void> {
  try {
    const info = (await securityCommands.vorgang_audio_info(entry.id)) as { extension?: string } | null;
    const extension = info?.extension ?? 'm4a';
    const name = `${safeFileName(`${localDateText(entry.recordedMs)} ${titleOrFallback(entry.title)}`)}.${extension}`;
    let dir: string | null = null;
    try {
      const answer = await appCommands.downloads_dir();
      dir = typeof answer === 'string' && answer !== '' ? answer : null;
    } catch {
      dir = null;
    }
    const path = await invokeShell<unknown>('dialog.save', {
      title: t('native.dialog.save_title'),
      defaultPath: dir ? await pathJoin(dir, name) : name,
      filters: [{ name: t('security.audio.file'), extensions: [extension] }],
    });
    if (typeof path !== 'string' || path === '') return;
    await appCommands.export_audio(entry.id, path);
    const folder = await folderName(path).catch(() => '');
    showToast('ok', t('security.audio.saved', { folder }), {
      label: t('security.audio.reveal'),
      run: () => void revealFile(path),
    });
  } catch (error) {
    showToast('bad', errorText(error));
  }
}

// The entries every recording menu starts from.
export function recordingMenuItems(
  entry: RecordingEntry,
  onOpen?: () => void,
  onDeleted?: () => void,
  confirmDelete: () => Promise<boolean> = confirmAudioDelete,
): MenuItem[] {
  const items: MenuItem[] = [];
  if (onOpen) items.push({ label: t('security.menu.open'), run: onOpen });
  items.push(
    {
      label: t('security.menu.copy_transcript'),
      run: () =>
        runWithToast(async () => appCommands.copy_text(await transcriptPlainText(entry.id), false), 'common.copied'),
    },
    {
      label: t('security.menu.save_audio'),
      enabled: entry.hasAudio === true,
      run: () => saveRecordingAudio(entry),
    },
    {
      label: t('security.menu.delete'),
      separatorBefore: true,
      run: async () => {
        if (!(await confirmDelete())) return;
        const done = await runWithToast(async () => {
          await appCommands.vorgang_delete(entry.id);
          return true;
        }, 'common.deleted');
        if (done) onDeleted?.();
      },
    },
  );
  return items;
}
