// The activity log's filter and texts.
import { t } from '../texts';

export const ACTIVITY_KINDS = [
  'app_opened',
  'app_closed',
  'app_locked',
  'app_unlocked',
  'unlock_failed',
  'sign_in',
  'sign_out',
  'token_refreshed',
  'device_paired',
  'device_blocked',
  'device_unblocked',
  'export_created',
  'sync_enabled',
  'sync_disabled',
  'brain_enabled',
  'brain_deleted',
] as const;

export const DETAIL_TEXTS = [
  'timeout',
  'manual',
  'this_device',
  'docx',
  'eml',
  'txt',
  'audio',
  'zip',
  'transcript',
  'diagnostics',
  'activity_csv',
] as const;

export type ActivityResult = 'all' | 'ok' | 'failed';
export type ActivityPeriod = 'day' | 'week' | 'month' | 'all';

export const PERIOD_DAYS: Record<ActivityPeriod, number> = { day: 1, week: 7, month: 30, all: 90 };
export const ACTIVITY_PAGE = 50;
const DAY_MS = 86_400_000;

export interface ActivityFilter {
  kinds: string[];
  success: boolean | null;
  fromMs: number;
  toMs: null;
}

export interface ActivityEntry {
  id: string | number;
  kind: string;
  success: boolean;
  occurredMs: number;
  detail: string | null;
  sent: boolean;
}

/** The filter record as the core reads it, its start taken from `now`. */
export function activityFilter(kind: string, result: ActivityResult, period: ActivityPeriod, now: number): ActivityFilter {
  return {
    kinds: kind === 'all' ? [] : [kind],
    success: result === 'all' ? null : result === 'ok',
    fromMs: now - PERIOD_DAYS[period] * DAY_MS,
    toMs: null,
  };
}

export function detailText(detail: string): string {
  return (DETAIL_TEXTS as readonly string[]).includes(detail) ? t(`activity_log.details.${detail}`) : detail;
}
