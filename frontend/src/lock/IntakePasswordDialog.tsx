import { useCallback, useEffect, useState } from 'react';
import { endSubscriptions, intakeCommands, listenEvent, runWithToast } from '../bridge';
import { Button, Field, Modal } from '../kit';
import { showToast } from '../toast';
import { useTranslation } from '../i18n';

export interface IntakePasswordDialogProps {
  onOpen: (id: string) => void;
}

export interface LockedIntakeFile {
  key: string;
  name: string;
}

function openedId(answer: unknown): string | null {
  if (typeof answer === 'string' && answer !== '') return answer;
  if (typeof answer === 'object' && answer !== null && typeof (answer as { id?: unknown }).id === 'string') {
    return (answer as { id: string }).id;
  }
  return null;
}

// Asks, one file at a time, for the device password of encrypted dictation
// files that arrived through the intake; also opens what the intake finished.
export function IntakePasswordDialog({ onOpen }: IntakePasswordDialogProps) {
  const { t } = useTranslation();
  const [files, setFiles] = useState<LockedIntakeFile[]>([]);
  const [password, setPassword] = useState('');

  const reload = useCallback(() => {
    intakeCommands.intake_locked().then(
      (answer) => setFiles(Array.isArray(answer) ? (answer as LockedIntakeFile[]) : []),
      () => undefined,
    );
  }, []);

  useEffect(() => {
    const takeOpen = () => {
      intakeCommands.intake_take_open().then(
        (answer) => {
          const id = openedId(answer);
          if (id) onOpen(id);
        },
        () => undefined,
      );
    };
    takeOpen();
    reload();
    const subscriptions = [
      listenEvent('intake-open', takeOpen),
      listenEvent('intake-password', reload),
      listenEvent('intake-notice', (payload) => {
        if (payload && typeof payload.text === 'string') showToast(payload.tone ?? 'ok', payload.text);
      }),
    ];
    return () => endSubscriptions(subscriptions);
  }, [onOpen, reload]);

  const file = files[0];

  const decrypt = async () => {
    if (!file || password === '') return;
    await runWithToast(() => intakeCommands.intake_unlock(file.key, password));
    setPassword('');
    reload();
  };

  const dismiss = () => {
    if (!file) return;
    intakeCommands.intake_dismiss(file.key).catch(() => undefined);
    setPassword('');
    reload();
  };

  return (
    <Modal
      open={file !== undefined}
      onClose={dismiss}
      title={t('overview.password_title')}
      footer={
        <>
          <Button variant="secondary" onClick={dismiss}>
            {t('common.cancel')}
          </Button>
          <Button variant="primary" icon="lock" disabled={password === ''} onClick={decrypt}>
            {t('overview.password_action')}
          </Button>
        </>
      }
    >
      <p>{t('overview.password_body')}</p>
      {file && <p className="intake-file">{t('intake.password_file', { name: file.name })}</p>}
      <form
        onSubmit={(event) => {
          event.preventDefault();
          void decrypt();
        }}
      >
        <Field label={t('overview.password_label')}>
          <input
            key={file?.key}
            type="password"
            className="kit-input"
            autoFocus
            value={password}
            onChange={(event) => setPassword(event.target.value)}
          />
        </Field>
      </form>
    </Modal>
  );
}
