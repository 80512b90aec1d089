import { useEffect, useRef, useState } from 'react';
import { appCommands, endSubscriptions, errorText, listenEvent, runWithToast } from '../bridge';
import { useTranslation } from '../i18n';
import { Button, Card, Field, LevelMeter, Modal, Toggle, showToast } from '../kit';

export const SAMPLE_SECONDS = 20;
export const SAMPLE_MIN_SECONDS = 10;

export interface OwnPerson {
  id: string;
  firstName: string;
  lastName: string;
}

function readPerson(p: unknown): OwnPerson | null {
  if (!p || typeof p !== 'object') return null;
  const r = p as Record<string, unknown>;
  if (r.id === undefined || r.id === null) return null;
  return { id: String(r.id), firstName: String(r.firstName ?? ''), lastName: String(r.lastName ?? '') };
}

type Dialog = 'consent' | 'off' | null;

export function DedivRecognitionCard() {
  const { t } = useTranslation();
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [me, setMe] = useState<OwnPerson | null>(null);
  const [running, setRunning] = useState(false);
  const [elapsed, setElapsed] = useState(0);
  const [level, setLevel] = useState(0);
  const [first, setFirst] = useState('');
  const [last, setLast] = useState('');
  const [dialog, setDialog] = useState<Dialog>(null);
  const alive = useRef(true);
  const runningRef = useRef(false);
  const starting = useRef(false);
  const names = useRef({ first: '', last: '' });
  names.current = { first, last };
  const deleteButton = useRef<HTMLButtonElement>(null);

  // The dialog opens in the child's effect, so this runs after it.
  useEffect(() => {
    if (dialog === 'off') deleteButton.current?.focus();
  }, [dialog]);

  useEffect(() => {
    alive.current = true;
    appCommands.app_info().then(
      (info) => {
        if (!alive.current) return;
        const settings = (info as { settings?: { dedivRecognition?: unknown } } | null)?.settings;
        setEnabled(settings?.dedivRecognition === true);
      },
      () => alive.current && setEnabled(false),
    );
    appCommands.people_list().then(
      (list) => {
        if (!alive.current || !Array.isArray(list)) return;
        setMe(readPerson(list.find((p) => p && typeof p === 'object' && (p as { isMe?: unknown }).isMe === true)));
      },
      () => undefined,
    );
    const subs = [listenEvent('dediv-enroll-level', (payload) => setLevel(Math.min(1, Math.max(0, Number(payload) || 0))))];
    return () => {
      alive.current = false;
      runningRef.current = false;
      endSubscriptions(subs);
      // Leaving never keeps the microphone open; a start still under way is stopped once it lands.
      if (!starting.current) void appCommands.dediv_enroll_stop(false, '', '').catch(() => undefined);
    };
  }, []);

  // One second per second while a sample runs.
  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => setElapsed((s) => s + 1), 1000);
    return () => clearInterval(timer);
  }, [running]);

  const finish = async (save: boolean) => {
    // The button and the 20 s mark may both ask; only the first one stops.
    if (!runningRef.current) return;
    runningRef.current = false;
    setRunning(false);
    const { first: f, last: l } = names.current;
    let answer: unknown;
    try {
      answer = await appCommands.dediv_enroll_stop(save, f, l);
    } catch (error) {
      showToast('bad', errorText(error));
      return;
    }
    const person = save ? readPerson(answer) : null;
    if (person && alive.current) {
      setMe(person);
      showToast('ok', t('speakers.dediv.sample_saved', { name: person.firstName }));
    }
  };

  useEffect(() => {
    if (running && elapsed >= SAMPLE_SECONDS) void finish(true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [running, elapsed]);

  const start = async () => {
    starting.current = true;
    let ok = true;
    try {
      await appCommands.dediv_enroll_start();
    } catch (error) {
      ok = false;
      if (alive.current) showToast('bad', errorText(error));
    } finally {
      starting.current = false;
    }
    if (!ok) return;
    if (!alive.current) {
      void appCommands.dediv_enroll_stop(false, '', '').catch(() => undefined);
      return;
    }
    setElapsed(0);
    setLevel(0);
    runningRef.current = true;
    setRunning(true);
  };

  const choose = async (on: boolean, deletePrints: boolean) => {
    const answer = await runWithToast(() => appCommands.dediv_recognition_set(on, deletePrints));
    setDialog(null);
    if (answer === undefined) return;
    const now = (answer as { dedivRecognition?: unknown } | null)?.dedivRecognition === true;
    setEnabled(now);
    showToast('ok', t(now ? 'speakers.dediv.on' : deletePrints ? 'speakers.dediv.off_deleted' : 'speakers.dediv.off_kept'));
  };

  if (enabled === null) return null;

  return (
    <Card title={t('speakers.dediv.title')}>
      <Toggle
        checked={enabled}
        label={t('speakers.dediv.toggle')}
        description={t('speakers.dediv.toggle_hint')}
        onChange={(v) => setDialog(v ? 'consent' : 'off')}
      />
      {enabled && (
        <div className="voice-sample">
          <span className="kit-field-label">{t('speakers.dediv.sample_title')}</span>
          <p className="settings-text kit-muted">
            {me ? t('speakers.dediv.sample_hint', { name: me.firstName }) : t('speakers.dediv.sample_hint_new')}
          </p>
          {running ? (
            <div className="voice-sample-running">
              <LevelMeter meter={level} zone="green" hint={t('speakers.dediv.sample_running', { left: SAMPLE_SECONDS - elapsed })} />
              <p className="voice-sample-read">{t('speakers.dediv.sample_read')}</p>
              <div className="voice-sample-buttons">
                <Button variant="primary" disabled={elapsed < SAMPLE_MIN_SECONDS} onClick={() => finish(true)}>
                  {t('speakers.dediv.sample_done')}
                </Button>
                <Button variant="ghost" onClick={() => finish(false)}>
                  {t('common.cancel')}
                </Button>
              </div>
            </div>
          ) : (
            <>
              {!me && (
                <div className="voice-sample-names">
                  <Field label={t('speakers.people.first_name')}>
                    <input className="kit-input" value={first} maxLength={60} placeholder={t('speakers.people.first_name')} onChange={(e) => setFirst(e.target.value)} />
                  </Field>
                  <Field label={t('speakers.people.last_name')}>
                    <input className="kit-input" value={last} maxLength={60} placeholder={t('speakers.people.last_name')} onChange={(e) => setLast(e.target.value)} />
                  </Field>
                </div>
              )}
              <div>
                <Button icon="mic" disabled={!me && first.trim() === ''} onClick={start}>
                  {me ? t('speakers.dediv.sample_again') : t('speakers.dediv.sample_start')}
                </Button>
              </div>
            </>
          )}
        </div>
      )}
      <Modal
        open={dialog === 'consent'}
        onClose={() => setDialog(null)}
        title={t('speakers.dediv.consent_title')}
        footer={
          <>
            <Button onClick={() => setDialog(null)}>{t('common.cancel')}</Button>
            <Button variant="primary" onClick={() => choose(true, false)}>
              {t('speakers.dediv.consent_ok')}
            </Button>
          </>
        }
      >
        <p className="settings-text">{t('speakers.dediv.consent_body')}</p>
      </Modal>
      <Modal
        open={dialog === 'off'}
        onClose={() => setDialog(null)}
        title={t('speakers.dediv.off_title')}
        footer={
          <>
            <Button onClick={() => choose(false, false)}>{t('speakers.dediv.off_keep')}</Button>
            <Button variant="danger" ref={deleteButton} onClick={() => choose(false, true)}>
              {t('speakers.dediv.off_delete')}
            </Button>
          </>
        }
      >
        <p className="settings-text">{t('speakers.dediv.off_body')}</p>
      </Modal>
    </Card>
  );
}
