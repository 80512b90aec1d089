import { useCallback, useEffect, useRef, useState } from 'react';
import { appCommands, endSubscriptions, invokeShell, listenEvent, runWithToast, securityCommands } from '../bridge';
import { Button, Icon, Modal, Notice, Toggle } from '../kit';
import { useTranslation } from '../i18n';
import { exportAllRecordings, formatSize } from './exportAll';

export type UninstallState = 'closed' | 'confirm' | 'exporting' | 'running' | 'done' | 'trashed';

export const UNINSTALL_OPEN_EVENT = 'dovar:uninstall-open';

// For the privacy view's button.
export function openUninstall(): void {
  window.dispatchEvent(new Event(UNINSTALL_OPEN_EVENT));
}

interface Preview {
  entries: number;
  modelsBytes: number;
  dataBytes: number;
}

interface Step {
  step: string;
  outcome: string;
  reason?: string | null;
}

interface UninstallResult {
  steps: Step[];
  manualPermissions?: boolean;
}

function StepLine({ step }: { step: Step }) {
  const { t } = useTranslation();
  const icon = step.outcome === 'done' ? 'check' : step.outcome === 'failed' ? 'alert' : 'info';
  let text = `${t(`security.uninstall.step.${step.step}`)} · ${t(`security.uninstall.outcome.${step.outcome}`)}`;
  if (step.reason) text += ` (${t(`security.uninstall.reason.${step.reason}`)})`;
  return (
    <li className="uninstall-step" data-outcome={step.outcome}>
      <Icon name={icon} size={16} />
      <span>{text}</span>
    </li>
  );
}

export function UninstallDialog() {
  const { t } = useTranslation();
  const [state, setState] = useState<UninstallState>('closed');
  const [preview, setPreview] = useState<Preview | null>(null);
  const [exportFirst, setExportFirst] = useState(false);
  const [progress, setProgress] = useState({ done: 0, total: 0 });
  const [result, setResult] = useState<UninstallResult | null>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);

  const open = useCallback((reason: unknown) => {
    void appCommands.log_ui('uninstall.open');
    setResult(null);
    setPreview(null);
    setState(reason === 'trashed' ? 'trashed' : 'confirm');
    securityCommands.uninstall_preview().then(
      (answer) => setPreview((answer ?? null) as Preview | null),
      () => undefined,
    );
  }, []);

  useEffect(() => {
    let live = true;
    securityCommands.uninstall_pending().then(
      (reason) => {
        if (live && typeof reason === 'string' && reason !== '') open(reason);
      },
      () => undefined,
    );
    const onOpen = () => open('uninstall');
    window.addEventListener(UNINSTALL_OPEN_EVENT, onOpen);
    const subscriptions = [listenEvent('uninstall-request', (reason) => open(reason))];
    return () => {
      live = false;
      window.removeEventListener(UNINSTALL_OPEN_EVENT, onOpen);
      endSubscriptions(subscriptions);
    };
  }, [open]);

  const working = state === 'exporting' || state === 'running';
  const locked = working || state === 'done';

  // Escape must not close the dialog while it works or after it finished.
  useEffect(() => {
    if (!locked) return;
    const onCancel = (event: Event) => {
      if (event.target instanceof Element && event.target.classList.contains('uninstall-dialog')) event.preventDefault();
    };
    document.addEventListener('cancel', onCancel, true);
    return () => document.removeEventListener('cancel', onCancel, true);
  }, [locked]);

  // After the dialog opened, so its own focusing does not win.
  useEffect(() => {
    if (state === 'confirm') cancelRef.current?.focus();
  }, [state]);

  const close = () => {
    if (!locked) setState('closed');
  };

  const run = async () => {
    if (exportFirst) {
      const folder = await invokeShell<unknown>('dialog.open', { directory: true, multiple: false }).catch(() => null);
      if (typeof folder !== 'string' || folder === '') return;
      setState('exporting');
      setProgress({ done: 0, total: 0 });
      const exported = await runWithToast(async () => {
        await exportAllRecordings(folder, (done, total) => setProgress({ done, total }));
        return true;
      });
      if (!exported) {
        setState('confirm');
        return;
      }
    }
    setState('running');
    const answer = await runWithToast(() => securityCommands.uninstall_run());
    if (answer === undefined) {
      setState('confirm');
      return;
    }
    setResult((answer ?? { steps: [] }) as UninstallResult);
    setState('done');
  };

  if (state === 'trashed') {
    return (
      <Modal
        open
        onClose={close}
        className="uninstall-dialog"
        title={t('security.uninstall.trashed_title')}
        footer={
          <>
            <Button variant="secondary" onClick={close}>
              {t('security.uninstall.keep')}
            </Button>
            <Button variant="danger" icon="trash" onClick={() => setState('confirm')}>
              {t('security.uninstall.delete_all')}
            </Button>
          </>
        }
      >
        <p>{t('security.uninstall.trashed_body')}</p>
      </Modal>
    );
  }

  if (state === 'done') {
    return (
      <Modal
        open
        onClose={close}
        className="uninstall-dialog"
        title={t('security.uninstall.done_title')}
        footer={
          <Button variant="primary" onClick={() => runWithToast(() => securityCommands.uninstall_finish())}>
            {t('security.uninstall.quit')}
          </Button>
        }
      >
        <ul className="uninstall-steps">
          {(result?.steps ?? []).map((step, i) => (
            <StepLine key={`${i}-${step.step}`} step={step} />
          ))}
        </ul>
        {result?.manualPermissions === true && (
          <Notice tone="warn">{t('security.uninstall.permissions_hint')}</Notice>
        )}
      </Modal>
    );
  }

  const summary = preview
    ? t('security.uninstall.summary', {
        count: preview.entries,
        models: formatSize(preview.modelsBytes),
        data: formatSize(preview.dataBytes),
      })
    : '…';

  return (
    <Modal
      open={state !== 'closed'}
      onClose={close}
      className="uninstall-dialog"
      title={t('security.uninstall.title')}
      footer={
        <>
          <Button ref={cancelRef} variant="secondary" disabled={working} onClick={close}>
            {t('common.cancel')}
          </Button>
          <Button variant="danger" icon="trash" busy={working} onClick={() => (working ? undefined : run())}>
            {t('security.uninstall.confirm')}
          </Button>
        </>
      }
    >
      <p>{summary}</p>
      <Toggle
        checked={exportFirst}
        onChange={setExportFirst}
        disabled={working}
        label={t('security.uninstall.export')}
        description={t('security.uninstall.export_hint')}
      />
      {state === 'exporting' && (
        <p>{t('security.uninstall.exporting', { done: progress.done, total: progress.total })}</p>
      )}
      {state === 'running' && <p>{t('security.uninstall.running')}</p>}
      <Notice tone="bad">{t('security.uninstall.warning')}</Notice>
    </Modal>
  );
}
