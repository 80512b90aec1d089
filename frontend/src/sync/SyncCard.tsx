// The settings card of end-to-end encrypted sync: switching it on and off,
// its state and sections, and the join and recovery dialogs.
import { useState } from 'react';
import { runWithToast, syncCommands } from '../bridge';
import { useTranslation } from '../i18n';
import { Button, Card, Icon, confirmAction } from '../kit';
import { useAccountStatus } from '../lock';
import { JoinVaultDialog } from './JoinVaultDialog';
import { PairingRequestsSection } from './PairingRequestsSection';
import { RecoveryWordsDialog } from './RecoveryWordsDialog';
import {
  SharedFoldersSection,
  SyncConflictsSection,
  SyncMembersSection,
  SyncMoreDetails,
  SyncStateLine,
  SyncStopButtons,
  SyncWhatSection,
} from './SyncSections';
import { useSyncStatusSource } from './SyncStatusSource';
import { asList, isObject, type EnableResult, type SyncStatus } from './types';
import './sync.css';

const INTRO = ['sync.intro.line1', 'sync.intro.line2', 'sync.intro.line3', 'sync.intro.line4'];

function asWords(answer: unknown): string[] | null {
  const list = asList<string>(answer);
  return list && list.length > 0 ? list : null;
}

/**
 * Whether the join dialog shows: asked for by "Turn on sync", or a join the core
 * reports, unless the dialog was closed while that very join was reported.
 */
export function joinDialogShown(needsPairing: boolean, joining: string | null, closedFor: string | null): boolean {
  return needsPairing || (joining !== null && joining !== closedFor);
}

export function SyncCard() {
  const { t } = useTranslation();
  const account = useAccountStatus();
  const { status, refresh } = useSyncStatusSource();
  const [needsPairing, setNeedsPairing] = useState(false);
  // The join the dialog was closed on: the core keeps reporting a declined or
  // expired one until it restarts, and it must not bring the dialog back.
  const [closedFor, setClosedFor] = useState<string | null>(null);
  const [words, setWords] = useState<string[] | null>(null);
  // Re-creates the member list after a device was added.
  const [membersRound, setMembersRound] = useState(0);

  if (!account || !status) return null;

  const enable = async () => {
    const answer = await runWithToast(() => syncCommands.sync_enable());
    if (isObject(answer)) {
      const result = answer as unknown as EnableResult;
      if (result.needsPairing) setNeedsPairing(true);
      else if (asWords(result.words)) setWords(asWords(result.words));
    }
    await refresh();
  };
  const showWords = async () => {
    const list = asWords(await runWithToast(() => syncCommands.sync_recovery_words()));
    if (list) setWords(list);
  };
  const renew = async () => {
    const ok = await confirmAction({
      title: t('sync.recovery.renew_title'),
      body: t('sync.recovery.renew_body'),
      confirmLabel: t('sync.recovery.renew_confirm'),
    });
    if (!ok) return;
    const list = asWords(await runWithToast(() => syncCommands.sync_recovery_renew()));
    if (list) setWords(list);
  };

  const joinShown = joinDialogShown(needsPairing, status.joining, closedFor);
  // The card's copy of `joining` may not have caught up with the request the
  // dialog just started: that one counts as the join it was closed on.
  const closeJoin = (_joined: boolean, requestId: string | null) => {
    setNeedsPairing(false);
    setClosedFor(requestId ?? status.joining);
    void refresh();
  };
  const closeWords = () => {
    setWords(null);
    void refresh();
  };

  let body;
  if (!account.signedIn) {
    body = <p className="sync-muted">{t('sync.signed_out')}</p>;
  } else if (!status.enabled) {
    body = (
      <>
        <ul className="sync-intro">
          {INTRO.map((key) => (
            <li key={key}>
              <Icon name="lock" size={14} />
              <span>{t(key)}</span>
            </li>
          ))}
        </ul>
        <div>
          <Button variant="primary" icon="cloud" onClick={enable}>
            {t('sync.enable')}
          </Button>
        </div>
        <SyncMoreDetails />
      </>
    );
  } else {
    body = <SyncOn status={status} onShowWords={showWords} onRenew={renew} onRefresh={refresh} membersRound={membersRound} onPaired={() => setMembersRound((n) => n + 1)} />;
  }

  return (
    <Card id="sync" title={t('sync.title')} description={t('sync.description')} className="sync-card">
      <div className="sync-body">{body}</div>
      {joinShown && <JoinVaultDialog onClose={closeJoin} />}
      {words && <RecoveryWordsDialog words={words} onClose={closeWords} />}
    </Card>
  );
}

interface SyncOnProps {
  status: SyncStatus;
  onShowWords: () => Promise<void>;
  onRenew: () => Promise<void>;
  onRefresh: () => Promise<void>;
  membersRound: number;
  onPaired: () => void;
}

function SyncOn({ status, onShowWords, onRenew, onRefresh, membersRound, onPaired }: SyncOnProps) {
  const { t } = useTranslation();
  return (
    <>
      <SyncStateLine status={status} />
      {status.recoveryPending && (
        <div className="sync-pending" data-strip="recovery">
          <Icon name="alert" size={15} />
          <span className="sync-pending-text">{t('sync.recovery.pending')}</span>
          <Button onClick={onShowWords}>{t('sync.recovery.show')}</Button>
        </div>
      )}
      <SyncWhatSection prefs={status.prefs} />
      <PairingRequestsSection onPaired={onPaired} />
      <SyncMembersSection key={membersRound} />
      {status.conflicts > 0 && <SyncConflictsSection />}
      <SharedFoldersSection status={status} onChanged={() => void onRefresh()} />
      <div className="sync-buttons sync-stop">
        <Button variant="ghost" onClick={onRenew}>
          {t('sync.recovery.renew')}
        </Button>
        <SyncStopButtons onStopped={() => void onRefresh()} />
      </div>
      <SyncMoreDetails />
    </>
  );
}
