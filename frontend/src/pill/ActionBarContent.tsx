import { useEffect, useState } from 'react';
import { Icon, KeyCombo } from '../kit';
import { formatDuration, useTranslation } from '../i18n';
import { barColour, barDelayMs } from './model';
import type { PillDisplay } from './hooks';
import type { PillActions, PillPhase, PillState } from './types';

export type ActionBarVariant = 'floating' | 'app';

export interface ActionBarContentProps {
  state: PillState | null;
  phase: PillPhase;
  meters: readonly number[];
  zone: string;
  variant: ActionBarVariant;
  hotkey: string;
  actions: PillActions;
  // The pill window's alternation; the main window always shows the time.
  display?: PillDisplay;
}

function LevelBars({ meters, zone, phase }: { meters: readonly number[]; zone: string; phase: PillPhase }) {
  const colour = barColour(zone);
  return (
    <span className="pill-bars" data-zone={zone} aria-hidden="true">
      {meters.map((value, i) => (
        <span
          key={i}
          className="pill-bar"
          style={{
            background: colour,
            transform: `scaleY(${phase === 'collapse' ? 0.08 : phase === 'listening' ? value : 0.3})`,
            transitionDelay: `${barDelayMs(i)}ms`,
          }}
        />
      ))}
    </span>
  );
}

function CopyButton({ copied, onCopy }: { copied: boolean; onCopy: () => void }) {
  const { t } = useTranslation();
  return (
    <button
      type="button"
      className={copied ? 'pill-copy pill-copy-done' : 'pill-copy'}
      disabled={copied}
      onClick={onCopy}
      aria-label={t('pill.copy')}
    >
      {copied ? <Icon name="check" size={14} /> : t('pill.copy')}
    </button>
  );
}

export function ActionBarContent({
  state,
  phase,
  meters,
  zone,
  variant,
  hotkey,
  actions,
  display = 'level',
}: ActionBarContentProps) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (phase !== 'not-inserted' && phase !== 'done') setCopied(false);
  }, [phase]);

  const id = state?.vorgangId ?? null;
  const copy = () => {
    if (!id) return;
    actions.onCopy(id);
    setCopied(true);
  };

  if (phase === 'ready') {
    if (variant === 'floating') {
      return (
        <button type="button" className="pill-start" aria-label={t('bar.start')} onClick={actions.onStart}>
          <span className="pill-start-dot" />
          <span className="pill-start-hint">{t('bar.start_hint')}</span>
        </button>
      );
    }
    return (
      <div className="pill-ready-app">
        <button type="button" className="pill-record" onClick={actions.onStart}>
          <span className="pill-record-dot" />
          {t('bar.record')}
        </button>
        <span className="pill-or-hold">{t('bar.or_hold')}</span>
        <span className="pill-keys">
          <KeyCombo combo={hotkey} />
        </span>
      </div>
    );
  }

  if (phase === 'error' || phase === 'hint' || phase === 'not-inserted') {
    let message: string;
    if (phase === 'not-inserted') message = copied ? t('pill.copied') : t('pill.not_inserted');
    else message = state?.message ? state.message : t('pill.error');
    const mark = phase === 'error' ? 'alert' : copied ? 'check' : 'info';
    return (
      <div className={`pill-message-row pill-${phase}`}>
        <span className={copied ? 'pill-mark pill-mark-pop' : 'pill-mark'} data-mark={mark}>
          <Icon name={mark} size={18} />
        </span>
        <button type="button" className="pill-message" title={message} onClick={actions.onDismiss}>
          <span className="pill-message-text">{message}</span>
        </button>
        {phase === 'not-inserted' ? (
          <CopyButton copied={copied} onCopy={copy} />
        ) : state?.action === 'load-models' ? (
          <button type="button" className="pill-load" onClick={actions.onLoadModels}>
            {t('pill.load_models')}
          </button>
        ) : null}
        <button type="button" className="pill-close" aria-label={t('common.close')} onClick={actions.onDismiss}>
          <Icon name="x" size={14} />
        </button>
      </div>
    );
  }

  const live = phase === 'listening';
  const elapsed = state?.elapsedSeconds ?? 0;
  let middle;
  if (phase === 'processing') {
    middle = (
      <span className="pill-processing">
        <span className="pill-sheen" />
        <span className="pill-processing-text">
          {t('pill.processing_short')}
          <span className="pill-dots" aria-hidden="true">
            <span>.</span>
            <span>.</span>
            <span>.</span>
          </span>
        </span>
      </span>
    );
  } else if (phase === 'done') {
    middle = (
      <span className="pill-done">
        <svg className="pill-done-check" viewBox="0 0 24 24" width="20" height="20" aria-hidden="true">
          <path d="M5 12.5l4.5 4.5L19 7.5" fill="none" stroke="currentColor" strokeWidth="2.4" strokeLinecap="round" />
        </svg>
        {variant === 'app' && id && actions.onOpen ? (
          <button type="button" className="pill-open" onClick={() => actions.onOpen?.(id)}>
            {t('bar.saved_open')}
          </button>
        ) : variant === 'floating' && id ? (
          <CopyButton copied={copied} onCopy={copy} />
        ) : null}
      </span>
    );
  } else if (live && state?.silent) {
    middle = <span className="pill-no-signal">{t('pill.no_signal')}</span>;
  } else {
    const showTime = live && (variant === 'app' || display === 'time');
    const time = (
      <span className="pill-time" key="time">
        <span className="pill-live-dot" />
        <span className="pill-clock">{formatDuration(elapsed)}</span>
      </span>
    );
    const bars = <LevelBars key="bars" meters={meters} zone={zone} phase={phase} />;
    middle =
      variant === 'app' ? (
        <>
          {bars}
          {showTime && time}
        </>
      ) : (
        <span className="pill-swap">{showTime ? time : bars}</span>
      );
  }

  return (
    <div className={`pill-live-row pill-phase-${phase}`}>
      <button
        type="button"
        className="pill-round pill-cancel"
        aria-label={t('pill.cancel')}
        title={t('pill.cancel')}
        disabled={!live}
        onClick={actions.onCancel}
      >
        <Icon name="x" size={16} />
      </button>
      <div className="pill-middle" data-drag-region="">
        {middle}
        {live && state?.mode === 'command' && <span className="pill-command">{t('pill.command')}</span>}
      </div>
      <button
        type="button"
        className="pill-round pill-confirm"
        aria-label={t('pill.confirm')}
        title={t('pill.confirm')}
        disabled={!live}
        onClick={actions.onConfirm}
      >
        <Icon name="check" size={16} />
      </button>
    </div>
  );
}
