// The trusted device's side of pairing: the devices that ask to join, and the
// dialog that compares their code and lets them in.
import { useCallback, useEffect, useState } from 'react';
import { appCommands, endSubscriptions, errorText, listenEvent, runWithToast, syncCommands } from '../bridge';
import { useTranslation } from '../i18n';
import { Button, Icon, Modal, showToast } from '../kit';
import { ComparisonCode } from './ComparisonCode';
import { createSequencer } from './sequence';
import { asList, asPairing, POLL_MS, type PairingView } from './types';

export interface PairingRequestsSectionProps {
  /** A device was added to the vault. */
  onPaired?: () => void;
}

export function PairingRequestsSection({ onPaired }: PairingRequestsSectionProps) {
  const { t } = useTranslation();
  const [requests, setRequests] = useState<PairingView[]>([]);
  const [open, setOpen] = useState<PairingView | null>(null);
  // Approve or decline on its way: neither may start beside it.
  const [finishing, setFinishing] = useState(false);

  const load = useCallback(async () => {
    let answer: unknown;
    try {
      answer = await syncCommands.sync_pair_requests();
    } catch {
      answer = null;
    }
    setRequests(asList<PairingView>(answer) ?? []);
  }, []);

  useEffect(() => {
    let live = true;
    const subscriptions = [listenEvent('sync-pairing', () => live && void load())];
    void load();
    return () => {
      live = false;
      endSubscriptions(subscriptions);
    };
  }, [load]);

  const check = async (request: PairingView) => {
    void appCommands.log_ui('sync.pair_answer');
    const answer = asPairing(await runWithToast(() => syncCommands.sync_pair_answer(request.id)));
    if (answer) setOpen(answer);
  };

  // Asks for the code until it can be computed; a failed check ends the dialog.
  const waitingId = open !== null && open.code === null ? open.id : null;
  useEffect(() => {
    if (waitingId === null) return;
    const sequencer = createSequencer();
    const timer = setInterval(() => {
      sequencer.run(
        () => syncCommands.sync_pair_check(waitingId),
        (answer) => {
          const next = asPairing(answer);
          if (next) setOpen(next);
        },
        (error) => {
          showToast('bad', errorText(error));
          setOpen(null);
        },
      );
    }, POLL_MS);
    return () => {
      clearInterval(timer);
      sequencer.stop();
    };
  }, [waitingId]);

  // Approve and decline end the dialog and reload the list whatever the outcome.
  const finish = async (approve: boolean) => {
    if (!open || finishing) return;
    const id = open.id;
    setFinishing(true);
    let answer: unknown;
    try {
      answer = approve
        ? await runWithToast(() => syncCommands.sync_pair_approve(id), 'sync.pair.approved')
        : await runWithToast(() => syncCommands.sync_pair_reject(id), 'sync.pair.rejected');
    } finally {
      setFinishing(false);
    }
    setOpen(null);
    void load();
    if (approve && answer !== undefined) onPaired?.();
  };

  return (
    <section className="sync-section" data-section="pairing">
      <div className="sync-section-head">
        <h3 className="sync-section-title">{t('sync.pair.title')}</h3>
        <Button variant="ghost" icon="refresh" onClick={load}>
          {t('sync.pair.add')}
        </Button>
      </div>
      {requests.length === 0 ? (
        <p className="sync-muted">
          {t('sync.pair.none')} {t('sync.pair.hint')}
        </p>
      ) : (
        <ul className="sync-rows">
          {requests.map((r) => (
            <li key={r.id} className="sync-row" data-request={r.id}>
              <Icon name={r.kind === 'browser' ? 'globe' : 'device'} size={16} />
              <span className="sync-row-main">{t('sync.pair.request', { name: r.name })}</span>
              <Button variant="primary" onClick={() => check(r)}>
                {t('sync.pair.check')}
              </Button>
            </li>
          ))}
        </ul>
      )}
      {open && (
        <Modal
          open
          onClose={() => setOpen(null)}
          title={t('sync.pair.request', { name: open.name })}
          className="sync-pair-dialog"
          footer={
            <>
              <Button disabled={finishing} onClick={() => finish(false)}>
                {t('sync.pair.reject')}
              </Button>
              {open.code !== null && (
                <Button variant="primary" icon="check" disabled={finishing} onClick={() => finish(true)}>
                  {t('sync.pair.approve')}
                </Button>
              )}
            </>
          }
        >
          {open.code === null ? (
            <p className="sync-muted">{t('sync.pair.waiting')}</p>
          ) : (
            <div className="sync-pair-compare">
              <p>{t('sync.pair.compare')}</p>
              <ComparisonCode code={open.code} />
            </div>
          )}
        </Modal>
      )}
    </section>
  );
}
