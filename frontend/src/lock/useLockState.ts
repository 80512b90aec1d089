import { useCallback, useEffect, useState } from 'react';
import { endSubscriptions, listenEvent, securityCommands } from '../bridge';

export interface LockStatus {
  available?: boolean;
  enabled: boolean;
  locked: boolean;
  timeoutMinutes?: number;
}

export const TOUCH_INTERVAL_MS = 30_000;
const ACTIVITY = ['pointerdown', 'pointermove', 'keydown', 'wheel'] as const;

export interface LockState {
  ready: boolean;
  locked: boolean;
  status: LockStatus | null;
  apply: (status: LockStatus | null) => void;
}

function asStatus(value: unknown): LockStatus | null {
  return typeof value === 'object' && value !== null ? (value as LockStatus) : null;
}

// The app lock as the frame sees it, and the activity reports that keep
// the idle lock away while the user works. `first` is a `lock_status` asked
// already (at the page's start, beside `app_info`); without it the hook asks.
export function useLockState(first?: Promise<unknown>): LockState {
  const [ready, setReady] = useState(false);
  const [status, setStatus] = useState<LockStatus | null>(null);

  useEffect(() => {
    let live = true;
    (first ?? securityCommands.lock_status()).then(
      (answer) => {
        if (!live) return;
        setStatus(asStatus(answer));
        setReady(true);
      },
      () => {
        if (!live) return;
        setStatus(null);
        setReady(true);
      },
    );
    // On focus a failed ask keeps what is known.
    const onFocus = () => {
      securityCommands.lock_status().then(
        (answer) => live && setStatus(asStatus(answer)),
        () => undefined,
      );
    };
    window.addEventListener('focus', onFocus);
    const subscriptions = [listenEvent('lock-changed', (payload) => setStatus(asStatus(payload)))];
    return () => {
      live = false;
      window.removeEventListener('focus', onFocus);
      endSubscriptions(subscriptions);
    };
  }, [first]);

  const reporting = status?.enabled === true && status.locked !== true;
  useEffect(() => {
    if (!reporting) return;
    // Zero, so the first activity after enabling or unlocking reports at once.
    let last = 0;
    const onActivity = () => {
      const now = Date.now();
      if (now - last <= TOUCH_INTERVAL_MS && last !== 0) return;
      last = now;
      void securityCommands.lock_touch();
    };
    const options: AddEventListenerOptions = { passive: true, capture: true };
    for (const name of ACTIVITY) window.addEventListener(name, onActivity, options);
    return () => {
      for (const name of ACTIVITY) window.removeEventListener(name, onActivity, options);
    };
  }, [reporting]);

  const apply = useCallback((next: LockStatus | null) => setStatus(asStatus(next)), []);
  return { ready, locked: status?.locked === true, status, apply };
}
