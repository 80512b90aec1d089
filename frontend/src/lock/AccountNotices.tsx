import { useCallback, useEffect, useRef, useState } from 'react';
import { accountCommands, appCommands, endSubscriptions, errorCode, errorText, listenEvent, runWithToast } from '../bridge';
import { Button, Modal, Toggle } from '../kit';
import { showToast } from '../toast';
import { formatWhen, useTranslation } from '../i18n';

export interface AccountDevice {
  id: string;
  name: string;
  createdMs?: number;
  model?: string | null;
  lastLocation?: string | null;
  fingerprint?: string | null;
}

export interface AccountStatus {
  blocked?: boolean;
  wiped?: boolean;
  newDevices?: AccountDevice[];
  [key: string]: unknown;
}

export const SIGN_IN_CANCELLED = 'E-ACCOUNT-08';

// The account status, kept current by "account-changed"; null while unknown.
export function useAccountStatus(): AccountStatus | null {
  const [status, setStatus] = useState<AccountStatus | null>(null);
  useEffect(() => {
    let live = true;
    const load = () =>
      accountCommands.account_status().then(
        (answer) => live && setStatus(typeof answer === 'object' && answer !== null ? (answer as AccountStatus) : null),
        () => undefined,
      );
    void load();
    const subscriptions = [listenEvent('account-changed', () => void load())];
    return () => {
      live = false;
      endSubscriptions(subscriptions);
    };
  }, []);
  return status;
}

export interface BlockDeviceDialogProps {
  device: AccountDevice;
  notMe: boolean;
  onClose: () => void;
  onDone: (answer: unknown) => void;
}

export function BlockDeviceDialog({ device, notMe, onClose, onDone }: BlockDeviceDialogProps) {
  const { t } = useTranslation();
  const [wipe, setWipe] = useState(notMe);
  const values = { name: device.name };
  const confirm = async () => {
    try {
      const answer = await accountCommands.account_device_block(device.id, wipe, notMe);
      showToast('ok', t(notMe ? 'account.new_device.blocked_done' : 'account.devices.blocked_done', values));
      onDone(answer);
    } catch (error) {
      showToast('bad', errorText(error));
    }
  };
  return (
    <Modal
      open
      onClose={onClose}
      title={t(notMe ? 'account.new_device.not_me_title' : 'account.devices.block_title', values)}
      footer={
        <>
          <Button variant="secondary" onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button variant="danger" icon="lock" onClick={confirm}>
            {t(notMe ? 'account.new_device.not_me_confirm' : 'account.devices.block_confirm', values)}
          </Button>
        </>
      }
    >
      <p>{t(notMe ? 'account.new_device.not_me_body' : 'account.devices.block_body', values)}</p>
      <Toggle checked={wipe} onChange={setWipe} label={t('account.devices.block_wipe')} />
    </Modal>
  );
}

// The notices about this device being blocked or a new sign-in elsewhere.
export function AccountNotices() {
  const { t } = useTranslation();
  const status = useAccountStatus();
  const [blocking, setBlocking] = useState<AccountDevice | null>(null);
  // A notice already answered stays hidden until the core's next status.
  const [answered, setAnswered] = useState<AccountStatus | null>(null);
  if (!status) return null;
  const hidden = answered === status;

  if (status.blocked === true) {
    const dismiss = () => {
      if (hidden) return;
      setAnswered(status);
      accountCommands.account_blocked_dismiss().catch(() => undefined);
    };
    return (
      <Modal
        open={!hidden}
        onClose={dismiss}
        title={t('account.blocked.title')}
        footer={
          <Button variant="primary" onClick={dismiss}>
            {t('account.blocked.ok')}
          </Button>
        }
      >
        <p>{t('account.blocked.body')}</p>
        {status.wiped === true && <p>{t('account.blocked.wiped')}</p>}
        <p className="account-muted">{t('account.blocked.help')}</p>
      </Modal>
    );
  }

  const device = status.newDevices?.[0];
  if (!device) return null;
  if (blocking) {
    return (
      <BlockDeviceDialog
        device={blocking}
        notMe
        onClose={() => setBlocking(null)}
        onDone={() => {
          setBlocking(null);
          setAnswered(status);
        }}
      />
    );
  }
  return <NewDeviceNotice key={device.id} device={device} open={!hidden} onAnswered={() => setAnswered(status)} onNotMe={setBlocking} />;
}

function NewDeviceNotice({
  device,
  open,
  onAnswered,
  onNotMe,
}: {
  device: AccountDevice;
  open: boolean;
  onAnswered: () => void;
  onNotMe: (device: AccountDevice) => void;
}) {
  const { t } = useTranslation();
  const sent = useRef(false);
  const itWasMe = () => {
    if (sent.current) return;
    sent.current = true;
    onAnswered();
    void runWithToast(() => accountCommands.account_new_device_dismiss(device.id));
  };
  const details = [device.model ?? '', device.lastLocation ? t('account.new_device.place', { place: device.lastLocation }) : '']
    .filter((part) => part !== '')
    .join(' · ');
  return (
    <Modal
      open={open}
      onClose={itWasMe}
      title={t('account.new_device.title')}
      footer={
        <>
          <Button
            variant="danger"
            icon="lock"
            onClick={() => {
              sent.current = true;
              void appCommands.log_ui('account.new_device');
              onNotMe(device);
            }}
          >
            {t('account.new_device.not_me')}
          </Button>
          <Button variant="primary" onClick={itWasMe}>
            {t('account.new_device.me')}
          </Button>
        </>
      }
    >
      <p>
        {t('account.new_device.body', {
          name: device.name,
          when: device.createdMs !== undefined ? formatWhen(device.createdMs) : '',
        })}
      </p>
      {details !== '' && <p className="account-muted">{details}</p>}
      {device.fingerprint && <p className="account-fingerprint">{device.fingerprint}</p>}
    </Modal>
  );
}

// Sign-in through the browser; a sign-in the user cancelled is no error.
// `browserOpen` turns true once the core reports that a browser was started.
export function useSignIn(onDone?: () => void): {
  waiting: boolean;
  browserOpen: boolean;
  start: (register: boolean) => Promise<void>;
  cancel: () => void;
} {
  const { t } = useTranslation();
  const [waiting, setWaiting] = useState(false);
  const [browserOpen, setBrowserOpen] = useState(false);
  const done = useRef(onDone);
  done.current = onDone;
  useEffect(() => {
    const subscriptions = [listenEvent('sign-in-browser', () => setBrowserOpen(true))];
    return () => endSubscriptions(subscriptions);
  }, []);
  const start = useCallback(async (register: boolean) => {
    setBrowserOpen(false);
    setWaiting(true);
    try {
      const answer = (await accountCommands.account_sign_in(register)) as { user?: { email?: string } | null } | null;
      showToast('ok', t('account.signed_in_done', { email: answer?.user?.email ?? '' }));
      done.current?.();
    } catch (error) {
      if (errorCode(error) !== SIGN_IN_CANCELLED) showToast('bad', errorText(error));
    } finally {
      setWaiting(false);
      setBrowserOpen(false);
    }
  }, [t]);
  const cancel = useCallback(() => {
    accountCommands.account_sign_in_cancel().catch(() => undefined);
  }, []);
  return { waiting, browserOpen, start, cancel };
}

/** Scrolls the main column so that the element ends above the action bar floating at its bottom. */
export function keepClearOfActionBar(el: HTMLElement): void {
  const bar = document.querySelector('.pill-app-bar');
  const scroller = el.closest('.main-column');
  if (!bar || !scroller) return;
  const overlap = el.getBoundingClientRect().bottom - (bar.getBoundingClientRect().top - 12);
  if (overlap > 0) scroller.scrollTop += overlap;
}

/** How long the core waits for the browser's answer. */
export const SIGN_IN_WAIT_MINUTES = 5;

export function SignInWaiting({ onCancel, browserOpen = false }: { onCancel: () => void; browserOpen?: boolean }) {
  const { t } = useTranslation();
  const cancelRef = useRef<HTMLButtonElement>(null);
  // Clear of the action bar at the window's bottom edge, also once the longer text is in.
  useEffect(() => {
    const keep = () => {
      if (cancelRef.current) keepClearOfActionBar(cancelRef.current);
    };
    keep();
    // Content above that grows later (cards still loading) pushes it down again.
    const page = cancelRef.current?.closest('.main-content') ?? cancelRef.current?.parentElement;
    const resized = typeof ResizeObserver === 'function' && page ? new ResizeObserver(keep) : null;
    if (resized && page) resized.observe(page);
    return () => resized?.disconnect();
  }, [browserOpen]);
  return (
    <div className="sign-in-waiting" data-browser={browserOpen ? 'open' : 'opening'}>
      <span className="sign-in-dot" aria-hidden="true" />
      <h3>{t('account.waiting_title')}</h3>
      <p>{browserOpen ? t('account.waiting_body') : t('account.waiting_opening')}</p>
      {browserOpen && <p className="kit-muted">{t('account.waiting_timeout', { minutes: SIGN_IN_WAIT_MINUTES })}</p>}
      <Button ref={cancelRef} variant="secondary" onClick={onCancel}>
        {t('account.waiting_cancel')}
      </Button>
    </div>
  );
}
