// The new device's way into the vault: a pairing request shown as a QR code
// and compared by its code, or the 24 recovery words.
import { useEffect, useRef, useState } from 'react';
import { errorText, runWithToast, syncCommands } from '../bridge';
import { useTranslation } from '../i18n';
import { Button, Modal, showToast } from '../kit';
import { ComparisonCode } from './ComparisonCode';
import { QrCode } from './QrCode';
import { SECRET_INPUT } from './RecoveryWordsDialog';
import { createSequencer } from './sequence';
import { asPairing, FINAL_STATES, POLL_MS, type PairingView } from './types';

export interface JoinVaultDialogProps {
  /** `joined`: the device is now part of the vault; `requestId`: the request this opening started. */
  onClose: (joined: boolean, requestId: string | null) => void;
}

type Step = 'choose' | 'device' | 'words';

export function JoinVaultDialog({ onClose }: JoinVaultDialogProps) {
  const { t } = useTranslation();
  const [step, setStep] = useState<Step>('choose');
  const [request, setRequest] = useState<PairingView | null>(null);
  const [words, setWords] = useState('');
  // Closed: every timer stops, even while the owner still shows the dialog.
  const [ended, setEnded] = useState(false);
  const closed = useRef(false);
  const requestRef = useRef<string | null>(null);
  requestRef.current = request?.id ?? requestRef.current;
  const close = (joined: boolean) => {
    if (closed.current) return;
    closed.current = true;
    setEnded(true);
    onClose(joined, requestRef.current);
  };

  const startPairing = async () => {
    setStep('device');
    const answer = await runWithToast(() => syncCommands.sync_pair_start());
    // A failed start leaves the waiting text, without polling.
    if (!closed.current) setRequest(asPairing(answer));
  };

  // Polls while the request is not final; every answer replaces it.
  const polling = !ended && request !== null && !FINAL_STATES.has(request.state);
  const requestId = request?.id ?? null;
  useEffect(() => {
    if (!polling || requestId === null) return;
    const sequencer = createSequencer();
    const timer = setInterval(() => {
      sequencer.run(
        () => syncCommands.sync_pair_poll(requestId),
        (answer) => {
          const next = asPairing(answer);
          if (next) setRequest(next);
        },
        (error) => showToast('bad', errorText(error)),
      );
    }, POLL_MS);
    return () => {
      clearInterval(timer);
      sequencer.stop();
    };
  }, [polling, requestId]);

  const approved = request?.state === 'approved';
  useEffect(() => {
    if (!approved) return;
    showToast('ok', t('sync.join.done'));
    close(true);
    // Once per approval.
  }, [approved]);

  const joinWithWords = async () => {
    const answer = await runWithToast(() => syncCommands.sync_join_recovery(words), 'sync.join.done');
    if (answer !== undefined) close(true);
  };

  const cancel = (
    <Button onClick={() => close(false)}>{t('sync.join.cancel')}</Button>
  );
  let body;
  let footer = cancel;
  if (step === 'choose') {
    body = (
      <div className="sync-join-choose">
        <p>{t('sync.join.body')}</p>
        <div className="sync-join-ways">
          <Button variant="primary" icon="device" onClick={startPairing}>
            {t('sync.join.with_device')}
          </Button>
          <Button icon="lock" onClick={() => setStep('words')}>
            {t('sync.join.with_recovery')}
          </Button>
        </div>
      </div>
    );
  } else if (step === 'device') {
    if (request === null) {
      body = <p className="sync-muted">{t('sync.join.waiting')}</p>;
    } else if (request.state === 'expired' || request.state === 'rejected') {
      body = <p className="sync-error">{t('sync.pair.expired')}</p>;
    } else {
      body = (
        <div className="sync-join-device">
          <p>{t('sync.join.scan')}</p>
          <div className="sync-join-pair">
            {request.uri !== null && (
              <div className="sync-join-qr" data-testid="pairing-qr">
                <QrCode text={request.uri} label={t('sync.join.qr_hint')} />
              </div>
            )}
            <div className="sync-join-code">
              {request.code === null ? (
                <p className="sync-muted">{t('sync.join.waiting')}</p>
              ) : (
                <>
                  <p className="sync-join-code-title">{t('sync.join.code_title')}</p>
                  <ComparisonCode code={request.code} />
                  <p className="sync-muted">{t('sync.join.code_hint')}</p>
                </>
              )}
            </div>
          </div>
          <p className="sync-small">{t('sync.join.qr_hint')}</p>
        </div>
      );
    }
  } else {
    body = (
      <label className="kit-field">
        <span className="kit-field-label">{t('sync.join.words_label')}</span>
        <textarea
          className="kit-input sync-words-input"
          rows={4}
          value={words}
          {...SECRET_INPUT}
          onChange={(e) => setWords(e.target.value)}
        />
        <span className="kit-field-hint">{t('sync.join.words_hint')}</span>
      </label>
    );
    footer = (
      <>
        {cancel}
        <Button variant="primary" onClick={joinWithWords}>
          {t('sync.join.words_submit')}
        </Button>
      </>
    );
  }

  return (
    <Modal open onClose={() => close(false)} title={t('sync.join.title')} footer={footer} wide className="sync-join-dialog">
      {body}
    </Modal>
  );
}
