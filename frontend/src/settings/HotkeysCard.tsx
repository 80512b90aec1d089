import { useEffect, useRef, useState } from 'react';
import { appCommands, endSubscriptions, listenEvent, runWithToast } from '../bridge';
import { useTranslation } from '../i18n';
import { Button, Card, Icon, KeyCombo, cx, isMacPlatform } from '../kit';
import type { AppInfo } from '../app/types';
import { captureMessage, type HotkeyCaptured } from './settingsText';

export const MESSAGE_MS = 3200;

interface HotkeyFieldProps {
  action: 'talk' | 'hands-free' | 'command';
  label: string;
  hint: string;
  value: string | null;
  optional: boolean;
  onSaved: (event: HotkeyCaptured) => void;
  onCleared: () => void;
}

export function HotkeyField({ action, label, hint, value, optional, onSaved, onCleared }: HotkeyFieldProps) {
  const { t } = useTranslation();
  const [capturing, setCapturing] = useState(false);
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const saved = useRef(onSaved);
  saved.current = onSaved;

  useEffect(() => {
    const sub = listenEvent('hotkey-captured', (payload) => {
      const event = payload as HotkeyCaptured | null;
      if (!event || event.action !== action) return;
      setCapturing(false);
      const next = captureMessage(event);
      if (event.hotkey) saved.current(event);
      if (timer.current) clearTimeout(timer.current);
      setMessage(next);
      if (next) timer.current = setTimeout(() => setMessage(null), MESSAGE_MS);
    });
    return () => {
      endSubscriptions([sub]);
      if (timer.current) clearTimeout(timer.current);
    };
  }, [action]);

  const press = () => {
    setMessage(null);
    if (capturing) {
      setCapturing(false);
      void appCommands.hotkey_capture_cancel().catch(() => undefined);
    } else {
      setCapturing(true);
      void appCommands.hotkey_capture_start(action).catch(() => setCapturing(false));
    }
  };
  const blur = () => {
    if (!capturing) return;
    setCapturing(false);
    void appCommands.hotkey_capture_cancel().catch(() => undefined);
  };
  const clear = async () => {
    await runWithToast(() => appCommands.hotkey_clear_hands_free());
    onCleared();
  };
  const error = message !== null && !message.ok;

  return (
    <div className="hotkey-field" data-slot={action}>
      <div className="hotkey-field-text">
        <p className="hotkey-field-label">{label}</p>
        <p className={cx('hotkey-field-hint', message ? (message.ok ? 'hotkey-ok' : 'hotkey-error') : 'kit-muted')}>
          {message ? message.text : hint}
        </p>
      </div>
      <div className={cx('hotkey-field-value', error && 'hotkey-field-value-error')}>
        {capturing ? (
          <span className="hotkey-press">{t('settings.hotkey_press')}</span>
        ) : value ? (
          <KeyCombo combo={value} />
        ) : (
          <span className="kit-muted">{t('settings.hotkey_none')}</span>
        )}
      </div>
      <Button onClick={press} onBlur={blur}>
        {capturing ? t('common.cancel') : t('settings.hotkey_change')}
      </Button>
      {optional && value && !capturing && (
        <button type="button" className="hotkey-clear" aria-label={t('settings.hotkey_clear')} onClick={clear}>
          <Icon name="x" size={14} />
        </button>
      )}
    </div>
  );
}

export function HotkeysCard({ info, onReload }: { info: AppInfo; onReload: () => void }) {
  const { t } = useTranslation();
  const [overlap, setOverlap] = useState(false);
  const s = info.settings ?? {};
  const text = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);
  const savedSlot = (event: HotkeyCaptured) => {
    if (event.action !== 'command') setOverlap(event.overlap === true);
    onReload();
  };
  return (
    <Card title={t('settings.hotkey')}>
      <div className="hotkey-fields">
        <HotkeyField
          action="talk"
          label={t('settings.hotkey_talk')}
          hint={t('settings.hotkey_talk_hint')}
          value={text(s.hotkey)}
          optional={false}
          onSaved={savedSlot}
          onCleared={onReload}
        />
        <HotkeyField
          action="hands-free"
          label={t('settings.hotkey_hands_free')}
          hint={t('settings.hotkey_hands_free_hint')}
          value={text(s.handsFreeHotkey)}
          optional
          onSaved={savedSlot}
          onCleared={onReload}
        />
        <HotkeyField
          action="command"
          label={t('settings.hotkey_command')}
          hint={t('settings.hotkey_command_hint')}
          value={text(s.commandHotkey)}
          optional={false}
          onSaved={savedSlot}
          onCleared={onReload}
        />
      </div>
      {overlap && <p className="hotkey-overlap">{t('settings.hotkey_overlap')}</p>}
      {info.accessibility === false && isMacPlatform() && (
        <Button onClick={() => void appCommands.open_accessibility_settings().catch(() => undefined)}>
          {t('settings.open_accessibility')}
        </Button>
      )}
    </Card>
  );
}
