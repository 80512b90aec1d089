import { useEffect, useId, useRef, useState } from 'react';
import { errorText, securityCommands } from '../bridge';
import { Button } from '../kit';
import { useTranslation } from '../i18n';
import type { LockStatus } from './useLockState';
import './lock.css';

export interface LockScreenProps {
  onUnlocked: (status: LockStatus | null) => void;
}

// The trailing "(E-LOCK-02)" stays on one line instead of breaking at its hyphen.
function withUnbrokenCode(message: string) {
  const parts = /^(.*)\s(\([A-Z]+-[A-Z0-9]+-\d+\))$/s.exec(message);
  if (!parts) return message;
  return (
    <>
      {parts[1]} <span className="lock-error-code">{parts[2]}</span>
    </>
  );
}

// Replaces the whole frame while the app is locked.
export function LockScreen({ onUnlocked }: LockScreenProps) {
  const { t } = useTranslation();
  const titleId = useId();
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const tried = useRef(false);
  const unlockedRef = useRef(onUnlocked);
  unlockedRef.current = onUnlocked;
  const running = useRef(false);

  const unlock = async () => {
    if (running.current) return;
    running.current = true;
    setError(null);
    setBusy(true);
    try {
      const status = await securityCommands.lock_unlock();
      unlockedRef.current((status ?? null) as LockStatus | null);
    } catch (e) {
      setError(errorText(e));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  useEffect(() => {
    button.current?.focus();
    // One attempt of its own per appearance, and only in a focused window.
    if (tried.current) return;
    tried.current = true;
    if (document.hasFocus()) void unlock();
  }, []);

  return (
    <div className="lock-screen" role="dialog" aria-modal="true" aria-labelledby={titleId} data-drag-region="">
      <div className="lock-box">
        <img className="lock-icon" src="/app-icon.png" width={64} height={64} alt="" />
        <h1 id={titleId} className="lock-title">
          {t('security.lock.title')}
        </h1>
        <p className="lock-body">{t('security.lock.body')}</p>
        <Button ref={button} variant="primary" icon="lock" busy={busy} onClick={() => unlock()}>
          {t('security.lock.unlock')}
        </Button>
        <p className="lock-hint">{t('security.lock.unlock_hint')}</p>
        {error !== null && (
          <p className="lock-error" role="alert">
            {withUnbrokenCode(error)}
          </p>
        )}
      </div>
    </div>
  );
}
