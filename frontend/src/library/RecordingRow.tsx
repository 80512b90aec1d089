// One recording of the library, the overview and the search titles.
import type { DragEvent, MouseEvent } from 'react';
import { appCommands, runWithToast, typesCache, useEventCache, type EventPayload } from '../bridge';
import { formatDuration, formatNumber, formatWhen } from '../i18n';
import { Badge, confirmDelete, Icon, ProgressBar, cx, type IconName } from '../kit';
import { contextMenuHandler, recordingMenuItems, type MenuItem } from '../lock';
import { t } from '../texts';
import type { Org } from './folderTree';
import { organizeMenuItems } from './OrganizeMenu';
import { lockingFolder, unlockFolder } from './folderActions';
import { chipStyle } from './palette';
import { effectiveType, type RecordingType } from './recordingType';
import type { SelectMode } from './selection';

export const RECORDINGS_TYPE = 'application/x-dovar-recordings';

export interface IndexEntry {
  id: string;
  title?: string | null;
  status?: string;
  recordedMs: number;
  durationSeconds?: number;
  words?: number;
  category?: string | null;
  typeId?: string | null;
  typeState?: string | null;
  folderId?: string | null;
  labels?: string[];
  sealed?: boolean;
  hasAudio?: boolean;
}

export type LiveProgress = EventPayload<'vorgang-progress'>;

const CATEGORY_ICONS: Record<string, IconName> = { dictation: 'mic', note: 'pencil', meeting: 'users' };

export interface RecordingRowProps {
  entry: IndexEntry;
  live?: LiveProgress;
  onOpen: (id: string, seek?: number | null) => void;
  onDeleted?: () => void;
  org?: Org;
  selected?: boolean;
  selection?: readonly string[];
  onSelect?: (id: string, mode: SelectMode) => void;
  /** The recording's knowledge state; given only while that feature is on. */
  brainState?: string;
  /** Entries the knowledge feature adds to the row menu. */
  brainMenuItems?: (targets: string[]) => MenuItem[];
}

export function isProcessing(entry: IndexEntry): boolean {
  return entry.status === 'queued' || entry.status === 'processing';
}

export function rowTitle(entry: IndexEntry): string {
  if (entry.sealed) return t('folders.sealed_title');
  if (!entry.title || entry.title.trim() === '') {
    return t(isProcessing(entry) ? 'library.processing_title' : 'library.untitled');
  }
  return entry.title;
}

/** The phase text; "asr" adds the rounded percentage. */
export function phaseText(live: LiveProgress): string {
  const own = ['asr', 'rules', 'polish', 'summary', 'speakers', 'done', 'error'];
  const name = own.includes(live.phase) ? t(`phase.${live.phase}`) : t('speakers.phase');
  if (live.phase !== 'asr') return name;
  return `${name} ${formatNumber(Math.round((Number(live.fraction) || 0) * 100))} %`;
}

export function RecordingRow({
  entry,
  live,
  onOpen,
  onDeleted,
  org,
  selected = false,
  selection = [],
  onSelect,
  brainState,
  brainMenuItems,
}: RecordingRowProps) {
  const types = useEventCache(typesCache) as RecordingType[] | undefined;
  const sealed = entry.sealed === true;
  const processing = isProcessing(entry);
  const targets = selected && selection.length > 1 ? [...selection] : [entry.id];

  const type = sealed ? undefined : types?.find((ty) => ty.id === effectiveType(entry, types));
  const customType = type && !type.builtin ? type : undefined;
  const labels = !sealed && org ? (entry.labels ?? []).map((id) => org.labels.find((l) => l.id === id)).filter((l) => l) : [];

  const onClick = (event: MouseEvent) => {
    if (onSelect && (event.metaKey || event.ctrlKey || event.shiftKey)) {
      event.preventDefault();
      onSelect(entry.id, event.shiftKey ? 'range' : 'toggle');
      return;
    }
    if (!sealed) {
      onOpen(entry.id, null);
      return;
    }
    // A recording of a locked folder: offer its unlock, then open it.
    const folder = lockingFolder(entry.folderId, org?.folders ?? []);
    if (folder) void unlockFolder(folder).then((open) => open && onOpen(entry.id, null));
  };

  const onDragStart = (event: DragEvent) => {
    if (sealed) {
      event.preventDefault();
      return;
    }
    event.dataTransfer.setData(RECORDINGS_TYPE, JSON.stringify(targets));
    event.dataTransfer.effectAllowed = 'move';
  };

  const menu = (): MenuItem[] => {
    if (sealed) return [];
    const base = recordingMenuItems(entry, () => onOpen(entry.id, null), onDeleted, () =>
      confirmDelete(entry.title ?? ''),
    );
    const items: MenuItem[] = base.slice(0, 3);
    if (entry.status === 'error' && entry.hasAudio) {
      items.push({
        label: t('menu.retry'),
        run: () => runWithToast(() => appCommands.vorgang_reprocess(entry.id)),
      });
    }
    if (org) {
      const [move, labelMenu] = organizeMenuItems({
        ids: targets,
        ticked: targets.length > 1 ? [] : (entry.labels ?? []),
        org,
        currentFolder: targets.length > 1 ? null : (entry.folderId ?? null),
      });
      items.push({ ...move, separatorBefore: true }, labelMenu);
    }
    if (brainState !== undefined && brainMenuItems) items.push(...brainMenuItems(targets));
    items.push(base[3]);
    return items;
  };

  const icon = entry.category ? CATEGORY_ICONS[entry.category] : undefined;
  return (
    <li
      className={cx('recording-row', selected && 'recording-row-selected', sealed && 'recording-row-sealed')}
      data-id={entry.id}
      draggable={!sealed}
      onDragStart={onDragStart}
      onContextMenu={contextMenuHandler(menu)}
    >
      <button type="button" className="recording-row-main" onClick={onClick}>
        <span className="recording-row-line">
          {icon && (
            <span className="recording-row-icon" title={t(`category.${entry.category}`)}>
              <Icon name={icon} size={15} />
            </span>
          )}
          {brainState !== undefined && (
            <span
              className={cx('recording-row-brain', `brain-dot-${brainState}`)}
              title={t(`brain.state.${brainState}`)}
              aria-label={t(`brain.state.${brainState}`)}
            />
          )}
          {sealed && (
            <span className="recording-row-lock" aria-hidden="true">
              <Icon name="lock" size={14} />
            </span>
          )}
          <span className={cx('recording-row-title', sealed && 'recording-row-title-muted')}>{rowTitle(entry)}</span>
          {customType && (
            <span className="palette-chip" style={chipStyle(customType.color)}>
              {customType.name}
            </span>
          )}
          {labels.map((label) => (
            <span key={label!.id} className="palette-chip" style={chipStyle(label!.color)}>
              {label!.name}
            </span>
          ))}
        </span>
        <span className="recording-row-meta tabular">
          {formatWhen(entry.recordedMs)} · {formatDuration(entry.durationSeconds ?? 0)} ·{' '}
          {t('library.words', { count: entry.words ?? 0, value: formatNumber(entry.words ?? 0) })}
        </span>
      </button>
      <span className="recording-row-status">
        {processing && (
          <>
            <span className="kit-spinner" aria-hidden="true" />
            <span className="recording-row-phase">{live ? phaseText(live) : t('library.queued')}</span>
            {live && live.phase === 'asr' && (
              <span className="recording-row-progress">
                <ProgressBar value={Number(live.fraction) || 0} label={phaseText(live)} />
              </span>
            )}
          </>
        )}
        {entry.status === 'error' && (
          <Badge tone="bad" icon="alert">
            {t('library.failed')}
          </Badge>
        )}
      </span>
    </li>
  );
}
