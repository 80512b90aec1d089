import { t } from '../texts';
import { formatDuration } from '../i18n';
import type { IconName } from '../kit';
import type { PillState, Section, StartupCheck } from './types';

export type StatusMark = 'live' | 'spinner' | IconName;
export type StatusTarget = Section | 'accessibility' | 'interrupted' | null;
export type StatusTone = 'live' | 'warn' | 'muted';

export interface StatusRule {
  mark: StatusMark;
  text: string;
  title?: string;
  tone: StatusTone;
  target: StatusTarget;
}

export interface StatusInputs {
  pill: PillState | null;
  check: StartupCheck | null;
  mode?: string;
  strictOffline?: boolean;
  /** The running model download in whole percent, or null. */
  downloadPercent: number | null;
}

/** The first rule that holds decides the line. */
export function statusRule({ pill, check, mode, strictOffline, downloadPercent }: StatusInputs): StatusRule {
  if (pill?.state === 'listening') {
    return { mark: 'live', tone: 'live', target: null, text: t('status.recording', { time: formatDuration(pill.elapsedSeconds ?? 0) }) };
  }
  if (pill?.state === 'processing') return { mark: 'spinner', tone: 'muted', target: null, text: t('status.processing') };
  if (downloadPercent !== null) {
    return { mark: 'download', tone: 'muted', target: 'models', text: t('status.download', { percent: downloadPercent }) };
  }
  if (check) {
    if (check.asrInstalled === false) return { mark: 'alert', tone: 'warn', target: 'models', text: t('status.model_missing') };
    if (check.accessibility === false) {
      return { mark: 'alert', tone: 'warn', target: 'accessibility', text: t('status.no_accessibility') };
    }
    const interrupted = check.interrupted?.length ?? 0;
    if (interrupted > 0) {
      return { mark: 'alert', tone: 'warn', target: 'interrupted', text: t('status.interrupted', { count: interrupted }) };
    }
  }
  if (strictOffline) {
    return { mark: 'lock', tone: 'muted', target: 'settings', text: t('ask.status_offline'), title: t('ask.status_offline_hint') };
  }
  if (mode === 'online') return { mark: 'cloud', tone: 'muted', target: 'settings', text: t('status.cloud') };
  return { mark: 'device', tone: 'muted', target: 'settings', text: t('status.device') };
}

/** The percentage a "model-progress" record shows; null once done or while the size is unknown. */
export function downloadPercent(p: { phase: string; received: number; total: number }): number | null {
  if (p.phase === 'done' || !p.total) return null;
  return Math.round((p.received / p.total) * 100);
}
