// The settings page's rules: card search, the save queue, the level zone,
// the capture messages and the lock choices.
import { t } from '../texts';

/** The page's cards in order with their keyword keys; a card without a body is skipped. */
export const SETTINGS_CARDS = [
  { id: 'profile', keywords: ['settings.keywords_profile'] },
  { id: 'account', keywords: ['account.keywords'] },
  { id: 'devices', keywords: ['account.keywords'] },
  { id: 'sync', keywords: ['sync.keywords'] },
  { id: 'people', keywords: ['settings.keywords_people'] },
  { id: 'hotkeys', keywords: ['settings.keywords_hotkey'] },
  { id: 'microphone', keywords: ['settings.keywords_mic'] },
  { id: 'mode', keywords: ['settings.keywords_processing'] },
  { id: 'preferences', keywords: ['settings.keywords_preferences'] },
  { id: 'types', keywords: ['types.keywords'] },
  { id: 'templates', keywords: ['templates.keywords'] },
  { id: 'actionbar', keywords: ['settings.keywords_pill'] },
  { id: 'applock', keywords: ['settings.keywords_security'] },
  { id: 'network', keywords: ['settings.keywords_security', 'ask.settings.keywords'] },
  { id: 'activity', keywords: ['settings.keywords_security', 'activity_log.keywords'] },
  { id: 'voices', keywords: ['settings.keywords_voices'] },
  { id: 'search', keywords: ['search.keywords'] },
  { id: 'knowledge', keywords: ['brain.settings.keywords'] },
  { id: 'selftest', keywords: ['settings.keywords_test'] },
  { id: 'about', keywords: ['settings.keywords_about'] },
  { id: 'uninstall', keywords: ['settings.keywords_about'] },
  { id: 'licences', keywords: ['licenses.keywords'] },
] as const;

export type SettingsCardId = (typeof SETTINGS_CARDS)[number]['id'];

export function cardMatches(keywordKeys: readonly string[], query: string): boolean {
  const q = query.trim().toLocaleLowerCase();
  if (q === '') return true;
  return keywordKeys
    .map((k) => t(k))
    .join(' ')
    .toLocaleLowerCase()
    .includes(q);
}

/** The ids of the cards a query shows, among those that have a body. */
export function visibleCards(query: string, present: ReadonlySet<string>): SettingsCardId[] {
  return SETTINGS_CARDS.filter((c) => present.has(c.id) && cardMatches(c.keywords, query)).map((c) => c.id);
}

/**
 * Whole-draft saving: one save at a time; a draft given while one runs waits,
 * and a newer one replaces it, so only the latest state is written.
 */
export function createSaveQueue<D>(save: (draft: D) => Promise<unknown>, onSaved: () => void): (draft: D) => void {
  let running = false;
  let waiting: { draft: D } | null = null;
  const run = (draft: D) => {
    running = true;
    save(draft).then(
      (ok) => {
        if (ok !== undefined) onSaved();
      },
      () => undefined,
    ).finally(() => {
      running = false;
      const next = waiting;
      waiting = null;
      if (next) run(next.draft);
    });
  };
  return (draft: D) => {
    if (running) waiting = { draft };
    else run(draft);
  };
}

export type Zone = 'green' | 'orange' | 'red';

export interface MicLevel {
  meter: number;
  zone: string;
  rmsDbfs: number;
  peakDbfs?: number;
}

/** The steady zone: the event's above −60 dBFS, red below −70, unchanged between. */
export function nextZone(previous: Zone, level: MicLevel): Zone {
  if (level.rmsDbfs > -60) return level.zone === 'green' || level.zone === 'orange' ? level.zone : 'red';
  if (level.rmsDbfs < -70) return 'red';
  return previous;
}

export function micHintKey(testing: boolean, zone: Zone, rmsDbfs: number): string {
  if (!testing) return 'mic.hint_idle';
  if (zone === 'green') return 'mic.hint_green';
  if (zone === 'orange') return rmsDbfs > -12 ? 'mic.hint_loud' : 'mic.hint_quiet';
  return rmsDbfs < -70 ? 'mic.hint_none' : 'mic.hint_clip';
}

export interface HotkeyCaptured {
  action: string;
  hotkey: string | null;
  rejected: string | null;
  usedBy: string | null;
  overlap: boolean;
}

/** The message after a capture: saved, a rejection, or nothing for a cancelled one. */
export function captureMessage(event: HotkeyCaptured): { ok: boolean; text: string } | null {
  if (event.hotkey) return { ok: true, text: t('settings.hotkey_saved') };
  if (!event.rejected || event.rejected === 'cancelled') return null;
  const action = event.usedBy ? t(`settings.hotkey_action.${event.usedBy}`) : '';
  return { ok: false, text: t(`settings.hotkey_reject.${event.rejected}`, { action }) };
}

export const LOCK_MINUTES = ['5', '15', '60'] as const;

/** The shown lock choice; a stored timeout outside the choices selects none. */
export function lockChoice(timeoutMinutes: unknown): string {
  const v = String(timeoutMinutes);
  return (LOCK_MINUTES as readonly string[]).includes(v) ? v : '';
}

/** The distinct attributions in order of first appearance. */
export function attributions(models: { model?: { attribution?: string } }[]): string[] {
  const out: string[] = [];
  for (const m of models) {
    const a = m?.model?.attribution;
    if (a && !out.includes(a)) out.push(a);
  }
  return out;
}
