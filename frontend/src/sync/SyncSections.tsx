// The parts of the sync card: its state line, what is sent, the vault's
// devices, conflicts, locked folders, the stop buttons and the details.
import { useEffect, useState } from 'react';
import { appCommands, errorText, runWithToast, syncCommands } from '../bridge';
import { formatWhen } from '../i18n/format';
import { useTranslation } from '../i18n';
import { Badge, Button, Disclosure, Icon, Toggle, confirmAction, promptDialog } from '../kit';
import { asList, isObject, type ConflictView, type FolderView, type MemberView, type SyncPrefs, type SyncStatus } from './types';

const PHASES = new Set(['pull', 'push', 'snapshot', 'rotate', 'idle']);

export function SyncStateLine({ status }: { status: SyncStatus }) {
  const { t } = useTranslation();
  const state = status.state === 'off' ? 'idle' : status.state;
  const tone = state === 'error' ? 'bad' : state === 'syncing' ? 'brand' : 'ok';
  const syncing = state === 'syncing';
  const { progress } = status;
  return (
    <div className="sync-state" data-state={state}>
      <div className="sync-state-main">
        <Badge tone={tone} icon={state === 'error' ? 'alert' : 'check'}>
          {t(state === 'error' ? 'sync.state.error' : syncing ? 'sync.state.syncing' : 'sync.state.idle')}
        </Badge>
        <p className="sync-muted sync-state-when">
          {status.lastSyncMs === null ? t('sync.state.never') : t('sync.last_sync', { when: formatWhen(status.lastSyncMs) })}
        </p>
        {syncing && progress.total > 0 && (
          <p className="sync-muted sync-state-progress">
            {PHASES.has(progress.phase) ? t(`sync.phase.${progress.phase}`) : progress.phase} ·{' '}
            {t('sync.progress', { done: progress.done, total: progress.total })}
          </p>
        )}
        {status.error !== null && status.error !== '' && <p className="sync-error sync-state-error">{status.error}</p>}
        {(status.setAside ?? 0) > 0 && (
          <p className="sync-warning sync-state-set-aside">{t('sync.state.set_aside', { count: status.setAside })}</p>
        )}
        {status.snapshotTooLarge === true && <p className="sync-muted sync-state-large">{t('sync.state.snapshot_too_large')}</p>}
      </div>
      <Button busy={syncing} icon="refresh" onClick={() => runWithToast(() => syncCommands.sync_now())}>
        {t('sync.sync_now')}
      </Button>
    </div>
  );
}

const WHAT: ReadonlyArray<keyof Omit<SyncPrefs, 'enabled' | 'chats' | 'sharedFolders'>> = [
  'recordings',
  'knowledge',
  'documents',
  'library',
  'audio',
];

export function SyncWhatSection({ prefs }: { prefs: SyncPrefs }) {
  const { t } = useTranslation();
  // The switches show the core's prefs: they move once "sync-changed" confirms a change.
  const change = (key: keyof SyncPrefs, value: boolean) =>
    void runWithToast(() => syncCommands.sync_prefs_set({ ...prefs, [key]: value }));
  return (
    <section className="sync-section" data-section="what">
      <h3 className="sync-section-title">{t('sync.what.title')}</h3>
      <p className="sync-muted">{t('sync.what.hint')}</p>
      <div className="sync-switches">
        {WHAT.map((key) => (
          <div key={key} data-pref={key}>
            <Toggle
              checked={prefs[key] === true}
              onChange={(v) => change(key, v)}
              label={t(`sync.what.${key}`)}
              description={t(`sync.what.${key}_hint`)}
            />
          </div>
        ))}
        <div data-pref="chats">
          <Toggle checked={false} disabled onChange={() => undefined} label={t('sync.what.chats')} description={t('sync.what.chats_hint')} />
        </div>
      </div>
      <p className="sync-small">{t('sync.what.locked')}</p>
    </section>
  );
}

export function SyncMembersSection() {
  const { t } = useTranslation();
  const [members, setMembers] = useState<MemberView[]>([]);
  useEffect(() => {
    let live = true;
    syncCommands.sync_members().then(
      (answer) => live && setMembers(asList<MemberView>(answer) ?? []),
      () => live && setMembers([]),
    );
    return () => {
      live = false;
    };
  }, []);
  if (members.length === 0) return null;
  const remove = async (m: MemberView) => {
    const ok = await confirmAction({
      title: t('sync.members.remove_title', { name: m.name }),
      body: t('sync.members.remove_body'),
      confirmLabel: t('sync.members.remove'),
      danger: true,
    });
    if (!ok) return;
    const list = asList<MemberView>(
      await runWithToast(() => syncCommands.sync_member_remove(m.kind, m.id), 'sync.members.removed'),
    );
    if (list) setMembers(list);
  };
  return (
    <section className="sync-section" data-section="members">
      <h3 className="sync-section-title">{t('sync.members.title')}</h3>
      <ul className="sync-rows">
        {members.map((m) => (
          <li key={`${m.kind}:${m.id}`} className="sync-row" data-member={m.id}>
            <Icon name={m.kind === 'browser' ? 'globe' : 'device'} size={16} />
            <span className="sync-row-main">
              <span className="sync-row-name">{m.kind === 'browser' ? `${t('sync.members.browser')} · ${m.name}` : m.name}</span>
              {m.current && <Badge tone="brand">{t('account.this_device')}</Badge>}
              {!m.trusted && <Badge tone="warn">{t('sync.members.unconfirmed')}</Badge>}
              {m.lastSeenMs !== null && (
                <span className="sync-muted">{t('sync.members.last_seen', { when: formatWhen(m.lastSeenMs) })}</span>
              )}
            </span>
            {!m.current && (
              <Button variant="ghost" icon="trash" aria-label={t('sync.members.remove')} title={t('sync.members.remove')} onClick={() => remove(m)} />
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}

export function SyncConflictsSection() {
  const { t } = useTranslation();
  const [conflicts, setConflicts] = useState<ConflictView[]>([]);
  // A refused answer (a damaged sync state) is no empty list: a pending conflict would vanish from view.
  const [refused, setRefused] = useState<unknown>(null);
  useEffect(() => {
    let live = true;
    syncCommands.sync_conflicts().then(
      (answer) => {
        if (!live) return;
        setRefused(null);
        setConflicts(asList<ConflictView>(answer) ?? []);
      },
      (error: unknown) => {
        if (!live) return;
        setRefused(error);
        setConflicts([]);
      },
    );
    return () => {
      live = false;
    };
  }, []);
  const resolve = async (c: ConflictView, adopt: boolean) => {
    const list = asList<ConflictView>(await runWithToast(() => syncCommands.sync_conflict_resolve(c.id, adopt)));
    if (list) setConflicts(list);
  };
  return (
    <section className="sync-section" data-section="conflicts">
      <h3 className="sync-section-title">{t('sync.conflicts.title')}</h3>
      <p className="sync-muted">{t('sync.conflicts.body')}</p>
      {refused !== null && (
        <p className="sync-error sync-conflicts-error" role="alert">
          {errorText(refused)}
        </p>
      )}
      {conflicts.map((c) => (
        <div key={c.id} className="sync-conflict" data-conflict={c.id}>
          <p className="sync-conflict-title">
            {c.title} · {c.section === null ? t('sync.conflicts.whole') : t('sync.conflicts.section', { section: c.section })}
          </p>
          <div className="sync-conflict-texts">
            <div>
              <p className="sync-small">{t('sync.conflicts.current')}</p>
              <p className="sync-conflict-text">{c.current}</p>
            </div>
            <div>
              <p className="sync-small">{t('sync.conflicts.other')}</p>
              <p className="sync-conflict-text">{c.text}</p>
            </div>
          </div>
          <div className="sync-buttons">
            <Button variant="primary" onClick={() => resolve(c, true)}>
              {t('sync.conflicts.adopt')}
            </Button>
            <Button onClick={() => resolve(c, false)}>{t('sync.conflicts.discard')}</Button>
          </div>
        </div>
      ))}
    </section>
  );
}

function lockedFolders(answer: unknown): FolderView[] {
  const list = isObject(answer) ? asList<FolderView>(answer.folders) : null;
  return (list ?? []).filter((f) => isObject(f) && f.locked === true);
}

export function SharedFoldersSection({ status, onChanged }: { status: SyncStatus; onChanged?: () => void }) {
  const { t } = useTranslation();
  const [folders, setFolders] = useState<FolderView[]>([]);
  useEffect(() => {
    let live = true;
    appCommands.folders_list().then(
      (answer) => live && setFolders(lockedFolders(answer)),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  const unreadable = new Set(status.unreadableFolders ?? []);
  if (folders.length === 0 && status.pendingSealed === 0) return null;
  const shared = new Set(status.prefs.sharedFolders);
  // The password another device used: its key is kept beside this folder's own.
  const enterOther = async (folder: FolderView) => {
    const answer = await promptDialog({
      title: t('sync.folders.other_title'),
      body: t('sync.folders.unreadable'),
      fields: [{ key: 'password', label: t('sync.folders.password'), type: 'password' }],
      actions: [{ id: 'open', label: t('sync.folders.other_submit'), variant: 'primary', needsInput: true }],
    });
    const password = answer?.values.password ?? '';
    if (password === '') return;
    const done = await runWithToast(() => syncCommands.sync_folder_share(folder.id, password, true));
    if (done !== undefined) onChanged?.();
  };
  const share = async (folder: FolderView) => {
    const answer = await promptDialog({
      title: t('sync.folders.share'),
      body: t('sync.folders.body'),
      fields: [{ key: 'password', label: t('sync.folders.password'), type: 'password' }],
      actions: [{ id: 'share', label: t('sync.folders.share'), variant: 'primary', needsInput: true }],
    });
    const password = answer?.values.password ?? '';
    if (password === '') return;
    const done = await runWithToast(() => syncCommands.sync_folder_share(folder.id, password, true));
    if (done !== undefined) onChanged?.();
  };
  const unshare = async (folder: FolderView) => {
    const done = await runWithToast(() => syncCommands.sync_folder_share(folder.id, '', false));
    if (done !== undefined) onChanged?.();
  };
  return (
    <section className="sync-section" data-section="folders">
      <h3 className="sync-section-title">{t('sync.folders.title')}</h3>
      <p className="sync-muted">{t('sync.folders.body')}</p>
      {status.pendingSealed > 0 && <p className="sync-warning">{t('sync.folders.pending', { count: status.pendingSealed })}</p>}
      <ul className="sync-rows">
        {folders.map((f) => (
          <li key={f.id} className="sync-row" data-folder={f.id}>
            <Icon name="lock" size={16} />
            <span className="sync-row-main">
              <span className="sync-row-name">{f.name}</span>
              {shared.has(f.id) && <Badge tone="ok">{t('sync.folders.shared')}</Badge>}
              {unreadable.has(f.id) && <span className="sync-warning sync-row-unreadable">{t('sync.folders.unreadable')}</span>}
            </span>
            {unreadable.has(f.id) && (
              <Button variant="ghost" onClick={() => enterOther(f)}>
                {t('sync.folders.other_submit')}
              </Button>
            )}
            {shared.has(f.id) ? (
              <Button variant="ghost" onClick={() => unshare(f)}>
                {t('sync.folders.unshare')}
              </Button>
            ) : (
              <Button variant="ghost" onClick={() => share(f)}>
                {t('sync.folders.share')}
              </Button>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}

export function SyncStopButtons({ onStopped }: { onStopped: () => void }) {
  const { t } = useTranslation();
  const stop = async (deleteCloud: boolean) => {
    const ok = await confirmAction(
      deleteCloud
        ? {
            title: t('sync.stop.delete_title'),
            body: t('sync.stop.delete_body'),
            confirmLabel: t('sync.stop.delete_confirm'),
            danger: true,
          }
        : { title: t('sync.stop.only_here_title'), body: t('sync.stop.only_here_body'), confirmLabel: t('sync.stop.only_here') },
    );
    if (!ok) return;
    const done = await runWithToast(() => syncCommands.sync_disable(deleteCloud), deleteCloud ? 'sync.stop.deleted' : 'sync.stop.stopped');
    if (done !== undefined) onStopped();
  };
  return (
    <>
      <Button variant="ghost" onClick={() => stop(false)}>
        {t('sync.stop.only_here')}
      </Button>
      <Button variant="danger" icon="trash" onClick={() => stop(true)}>
        {t('sync.stop.delete')}
      </Button>
    </>
  );
}

export function SyncMoreDetails() {
  const { t } = useTranslation();
  return (
    <Disclosure label={t('sync.more.title')}>
      <p className="sync-muted">{t('sync.more.body')}</p>
    </Disclosure>
  );
}
