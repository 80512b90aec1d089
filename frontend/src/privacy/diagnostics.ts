// The diagnostics log in plain words, and the package's file name.
import { t } from '../texts';

export interface DiagnosticEvent {
  type?: unknown;
  [field: string]: unknown;
}

export interface DiagnosticRecord {
  seq: number;
  ts: number;
  event: DiagnosticEvent;
}

export interface DiagnosticsAnswer {
  chain: { lines: number; ok: boolean; breaks: unknown[] };
  lines: DiagnosticRecord[];
}

const field = (event: DiagnosticEvent, name: string): string => {
  const value = event[name];
  return value === undefined || value === null ? '' : String(value);
};

// A key's text, or the fallback when the bundle has none (the lookup answers the key itself).
function textOr(key: string, fallback: string): string {
  const found = t(key);
  return found === key ? fallback : found;
}

function stepName(step: string): string {
  return textOr(`diag.step.${step}`, step);
}

/** One seconds figure with at most one decimal. */
function seconds(ms: unknown): string {
  const n = Number(ms);
  if (!Number.isFinite(n)) return '';
  return String(Math.round(n / 100) / 10);
}

/** One diagnostics event in the user's words. */
export function diagnosticEventText(event: DiagnosticEvent): string {
  const type = field(event, 'type');
  switch (type) {
    case 'ui': {
      const action = field(event, 'action');
      if (action.startsWith('view.')) {
        const view = action.slice('view.'.length);
        return t('diag.ev.view', { view: textOr(`nav.${view}`, view) });
      }
      return t('diag.ev.ui', { action: textOr(`diag.action.${action.replaceAll('.', '_')}`, action) });
    }
    case 'step_finished': {
      const step = stepName(field(event, 'step'));
      if (event.ok === true) return t('diag.ev.step_ok', { step, time: seconds(event.ms) });
      return t('diag.ev.step_failed', { step, code: field(event, 'code') });
    }
    case 'step_started':
      return t('diag.ev.step_started', { step: stepName(field(event, 'step')) });
    case 'app_started':
      return t('diag.ev.app_started', { version: field(event, 'version') });
    case 'app_stopped':
      return t('diag.ev.app_stopped');
    case 'permission':
      return t(event.granted === true ? 'diag.ev.permission_ok' : 'diag.ev.permission_missing', { kind: field(event, 'kind') });
    case 'network':
      return t('diag.ev.network', { route: field(event, 'route'), status: field(event, 'status') });
    case 'silence':
      return t(field(event, 'kind') === 'recovered' ? 'diag.ev.silence_recovered' : 'diag.ev.silence');
    case 'model_changed':
      return t('diag.ev.model', { model: field(event, 'model'), action: field(event, 'action') });
    case 'panic':
      return t('diag.ev.panic');
    default:
      return type;
  }
}

/** A finished step that did not succeed is drawn in the error colour. */
export function isFailedStep(event: DiagnosticEvent): boolean {
  return event.type === 'step_finished' && event.ok !== true;
}

/** The record as the row shows it opened: seq, ts and the event's fields. */
export function recordJson(record: DiagnosticRecord): string {
  return JSON.stringify({ seq: record.seq, ts: record.ts, ...record.event }, null, 2);
}

/** "Dovar-Ziror-Diagnostics-2026-12-16.tvdiag" in the interface language, by the UTC day. */
export function diagnosticsFileName(now: number = Date.now()): string {
  return t('diag.export_name', { date: new Date(now).toISOString().slice(0, 10) });
}

export function readDiagnostics(answer: unknown): DiagnosticsAnswer | null {
  const a = answer as Partial<DiagnosticsAnswer> | null;
  if (!a || typeof a !== 'object' || !a.chain || !Array.isArray(a.lines)) return null;
  return {
    chain: {
      lines: Number(a.chain.lines) || 0,
      ok: a.chain.ok === true,
      breaks: Array.isArray(a.chain.breaks) ? a.chain.breaks : [],
    },
    lines: a.lines.filter((l): l is DiagnosticRecord => !!l && typeof l === 'object' && !!l.event && typeof l.event === 'object'),
  };
}
