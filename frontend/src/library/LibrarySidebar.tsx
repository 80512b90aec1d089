// The library's left column: all recordings, the folder tree and the labels.
import { useEffect, useRef, useState, type DragEvent, type KeyboardEvent } from 'react';
import { appCommands, runWithToast } from '../bridge';
import { askName, cx, Icon, ProgressBar } from '../kit';
import { contextMenuHandler, type MenuItem } from '../lock';
import { t } from '../texts';
import {
  createFolder,
  createLabel,
  deleteFolder,
  exportFolderZip,
  lockFolder,
  moveRecordings,
  unlockFolder,
  useZipExports,
} from './folderActions';
import { hasSubfolders, type Folder, type Label, type Org, type Scope } from './folderTree';
import { ColorPalette, paletteColor } from './palette';
import { RECORDINGS_TYPE } from './RecordingRow';

export const FOLDER_TYPE = 'application/x-dovar-folder';
export const EXPAND_DELAY_MS = 600;
export const RENAME_LIMIT = 60;

export interface LibrarySidebarProps {
  org: Org;
  scope: Scope;
  onScope: (scope: Scope) => void;
}

function carries(event: DragEvent): boolean {
  const types = Array.from(event.dataTransfer.types);
  return types.includes(RECORDINGS_TYPE) || types.includes(FOLDER_TYPE);
}

function readIds(text: string): string[] | null {
  if (text === '') return null;
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) && value.every((v) => typeof v === 'string') ? value : null;
  } catch {
    return null;
  }
}

/** A field that finishes once: Enter or leaving with the text, Escape without. */
export function InlineRenameField({ initial, onDone }: { initial: string; onDone: (name: string | null) => void }) {
  const [text, setText] = useState(initial);
  const done = useRef(false);
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  const finish = (name: string | null) => {
    if (done.current) return;
    done.current = true;
    const trimmed = name?.trim() ?? '';
    onDone(trimmed === '' ? null : trimmed);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      finish(text);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      finish(null);
    }
  };
  return (
    <input
      ref={ref}
      className="kit-input libside-rename"
      value={text}
      aria-label={t('folders.rename')}
      onChange={(event) => setText(Array.from(event.target.value).slice(0, RENAME_LIMIT).join(''))}
      onKeyDown={onKeyDown}
      onBlur={() => finish(text)}
    />
  );
}

export function LibrarySidebar({ org, scope, onScope }: LibrarySidebarProps) {
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  const [renaming, setRenaming] = useState<string | null>(null);
  const [target, setTarget] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const targetRef = useRef<string | null>(null);
  const exports = useZipExports();

  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  const expand = (id: string, open = true) =>
    setExpanded((old) => {
      const next = new Set(old);
      if (open) next.add(id);
      else next.delete(id);
      return next;
    });

  const enter = (event: DragEvent, id: string) => {
    if (!carries(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'move';
    if (targetRef.current === id) return;
    targetRef.current = id;
    setTarget(id);
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    if (id !== 'all') timer.current = setTimeout(() => expand(id), EXPAND_DELAY_MS);
  };
  // Leaving clears the ring only; the pending expansion stays.
  const leave = (id: string) => {
    if (targetRef.current !== id) return;
    targetRef.current = null;
    setTarget(null);
  };
  const drop = (event: DragEvent, id: string) => {
    event.preventDefault();
    targetRef.current = null;
    setTarget(null);
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    const folderId = id === 'all' ? null : id;
    const ids = readIds(event.dataTransfer.getData(RECORDINGS_TYPE));
    if (ids && ids.length > 0) {
      void moveRecordings(ids, folderId);
      return;
    }
    const moved = event.dataTransfer.getData(FOLDER_TYPE);
    if (moved && moved !== id) void runWithToast(() => appCommands.folder_move(moved, folderId));
  };
  const dropProps = (id: string) => ({
    onDragEnter: (e: DragEvent) => enter(e, id),
    onDragOver: (e: DragEvent) => enter(e, id),
    onDragLeave: () => leave(id),
    onDrop: (e: DragEvent) => drop(e, id),
  });

  const selectFolder = async (folder: Folder) => {
    if (folder.sealed && !(await unlockFolder(folder))) return;
    onScope({ kind: 'folder', id: folder.id });
  };

  const rename = async (folder: Folder, name: string | null) => {
    setRenaming(null);
    if (name !== null && name !== folder.name) await runWithToast(() => appCommands.folder_update(folder.id, name, null));
  };

  const folderMenu = (folder: Folder): MenuItem[] => {
    if (folder.sealed) return [{ label: t('folders.unlock_ellipsis'), run: () => unlockFolder(folder) }];
    return [
      { label: t('folders.rename'), run: () => setRenaming(folder.id) },
      { label: t('folders.new_sub_ellipsis'), run: () => createFolder(folder.id).then((id) => id && expand(folder.id)) },
      {
        label: t('folders.color'),
        run: () => undefined,
        children: ColorPalette.map((c) => ({
          label: t(`folders.colors.${c.name}`),
          checked: paletteColor(folder.color).name === c.name,
          run: () => runWithToast(() => appCommands.folder_update(folder.id, null, c.name)),
        })),
      },
      folder.locked
        ? {
            label: t('folders.lock_remove'),
            separatorBefore: true,
            run: () => runWithToast(() => appCommands.folder_lock_remove(folder.id), 'folders.lock_removed'),
          }
        : { label: t('folders.lock_ellipsis'), separatorBefore: true, run: () => lockFolder(folder) },
      { label: t('folders.export_ellipsis'), run: () => exportFolderZip(folder) },
      { label: t('folders.delete_ellipsis'), separatorBefore: true, run: () => deleteFolder(folder) },
    ];
  };

  const labelMenu = (label: Label): MenuItem[] => [
    {
      label: t('folders.rename'),
      run: async () => {
        const name = await askName(t('folders.label_rename_title'), t('folders.label_name'), t('common.save'), label.name);
        if (name !== null) await runWithToast(() => appCommands.label_update(label.id, name, null));
      },
    },
    {
      label: t('folders.delete_label'),
      separatorBefore: true,
      run: () => runWithToast(() => appCommands.label_delete(label.id)),
    },
  ];

  const renderFolders = (parentId: string | null, depth: number, seen: Set<string>) =>
    org.folders
      .filter((f) => (f.parentId ?? null) === parentId && !seen.has(f.id) && depth < 64)
      .map((folder) => {
        seen.add(folder.id);
        const sealed = folder.sealed === true;
        const open = expanded.has(folder.id);
        const subs = hasSubfolders(org.folders, folder.id);
        const selected = scope.kind === 'folder' && scope.id === folder.id;
        const zip = exports.get(folder.id);
        return (
          <li key={folder.id}>
            <div
              className={cx('libside-folder', selected && 'libside-item-selected', target === folder.id && 'libside-drop')}
              style={{ paddingLeft: 6 + 14 * depth }}
              data-folder-id={folder.id}
              draggable={!sealed && renaming !== folder.id}
              onDragStart={(e) => {
                e.dataTransfer.setData(FOLDER_TYPE, folder.id);
                e.dataTransfer.effectAllowed = 'move';
              }}
              onContextMenu={contextMenuHandler(() => folderMenu(folder))}
              {...(sealed ? {} : dropProps(folder.id))}
            >
              <button
                type="button"
                className="libside-expand"
                style={{ visibility: subs ? 'visible' : 'hidden' }}
                aria-label={t(open ? 'folders.collapse' : 'folders.expand')}
                aria-expanded={open}
                onClick={() => expand(folder.id, !open)}
              >
                <Icon name="chevron-down" size={12} className={cx(!open && 'libside-chevron-closed')} />
              </button>
              <span className="palette-dot" style={{ background: paletteColor(folder.color).dot }} aria-hidden="true" />
              {renaming === folder.id ? (
                <InlineRenameField initial={folder.name} onDone={(name) => void rename(folder, name)} />
              ) : (
                <button
                  type="button"
                  className="libside-folder-name"
                  onClick={() => void selectFolder(folder)}
                  onDoubleClick={() => {
                    if (!sealed) setRenaming(folder.id);
                  }}
                >
                  {folder.name}
                </button>
              )}
              {folder.locked && (
                <span className={cx('libside-lock', sealed && 'libside-lock-sealed')} aria-hidden="true">
                  <Icon name="lock" size={12} />
                </span>
              )}
              {!sealed && (folder.count ?? 0) > 0 && <span className="libside-count tabular">{folder.count}</span>}
            </div>
            {zip && (
              <div className="libside-zip" style={{ paddingLeft: 20 + 14 * depth }}>
                <ProgressBar
                  value={zip.total > 0 ? zip.done / zip.total : 0}
                  label={t('folders.export_title', { name: folder.name })}
                />
              </div>
            )}
            {open && <ul className="libside-tree">{renderFolders(folder.id, depth + 1, seen)}</ul>}
          </li>
        );
      });

  return (
    <nav className="library-sidebar" aria-label={t('folders.title')}>
      <div className={cx('libside-zone', target === 'all' && 'libside-drop')} {...dropProps('all')}>
        <button
          type="button"
          className={cx('libside-all', scope.kind === 'all' && 'libside-item-selected')}
          onClick={() => onScope({ kind: 'all' })}
        >
          <Icon name="library" size={15} />
          <span>{t('folders.all')}</span>
        </button>
      </div>
      <div className="libside-heading">
        <span>{t('folders.title')}</span>
        <button
          type="button"
          className="libside-add"
          aria-label={t('folders.new')}
          title={t('folders.new')}
          onClick={() => void createFolder(scope.kind === 'folder' ? scope.id : null).then((id) => {
            if (id && scope.kind === 'folder') expand(scope.id);
          })}
        >
          <Icon name="plus" size={13} />
        </button>
      </div>
      <ul className="libside-tree">{renderFolders(null, 0, new Set())}</ul>
      <div className="libside-heading">
        <span>{t('folders.labels')}</span>
        <button
          type="button"
          className="libside-add"
          aria-label={t('folders.label_new')}
          title={t('folders.label_new')}
          onClick={() => void createLabel()}
        >
          <Icon name="plus" size={13} />
        </button>
      </div>
      <ul className="libside-labels">
        {org.labels.map((label) => {
          const selected = scope.kind === 'label' && scope.id === label.id;
          return (
            <li key={label.id}>
              <button
                type="button"
                className={cx('libside-label', selected && 'libside-item-selected')}
                data-label-id={label.id}
                onClick={() => onScope(selected ? { kind: 'all' } : { kind: 'label', id: label.id })}
                onContextMenu={contextMenuHandler(() => labelMenu(label))}
              >
                <span className="palette-dot" style={{ background: paletteColor(label.color).dot }} aria-hidden="true" />
                <span>{label.name}</span>
              </button>
            </li>
          );
        })}
      </ul>
    </nav>
  );
}
