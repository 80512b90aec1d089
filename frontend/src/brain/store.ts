// The window's shared knowledge status: one request at a time, refreshed by
// the knowledge events, read by every view through `useBrainStatus`.
import { useEffect, useSyncExternalStore } from 'react';
import { appCommands, listenEvent } from '../bridge';
import { runWithToast } from '../bridge/runWithToast';

export interface MissingModel {
  id: string;
  name: string;
  sizeBytes: number;
}

export interface BrainStatus {
  enabled: boolean;
  ready: boolean;
  missingModels: MissingModel[];
  sources: number;
  pending: number;
  nodes: number;
  autoInclude?: boolean;
}

export interface BrainProgress {
  phase: string;
  done: number;
  total: number;
  [key: string]: unknown;
}

export const CHANGE_DEBOUNCE_MS = 400;
export const PROGRESS_REFRESH_MS = 2000;

let status: BrainStatus | null = null;
// The refusal of the last request (a damaged knowledge store, say); null once one is answered.
let statusError: unknown = null;
let progress: BrainProgress | null = null;
let inFlight: Promise<BrainStatus | null> | null = null;
// A refresh asked for while one is on its way: that answer may predate the change.
let followUp: Promise<BrainStatus | null> | null = null;
let wired = false;
let changeTimer: ReturnType<typeof setTimeout> | null = null;
let progressTimer: ReturnType<typeof setTimeout> | null = null;
const listeners = new Set<() => void>();
// Bumped on every notification, so that hooks re-run their requests.
let changeCount = 0;

export type SourceStateName =
  | 'indexed'
  | 'pending'
  | 'excluded-user'
  | 'excluded-folder'
  | 'locked'
  | 'duplicate';

export interface SourceState {
  sourceId: string;
  state: SourceStateName;
  reason: string | null;
  duplicateOf: string | null;
}

export const SOURCE_BATCH = 16;
const sourceStates = new Map<string, SourceState>();
const requested = new Set<string>();
const profiles = new Map<string, Promise<unknown>>();

function notify(): void {
  changeCount++;
  for (const l of [...listeners]) l();
}

// Known source states stay until their new answers replace them: a row's dot
// and its menu's knowledge items must not vanish while the states are asked again.
function emptyCaches(): void {
  requested.clear();
  profiles.clear();
}

export function readBrainStatus(answer: unknown): BrainStatus | null {
  if (!answer || typeof answer !== 'object') return null;
  const a = answer as Record<string, unknown>;
  const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const out: BrainStatus = {
    enabled: a.enabled === true,
    ready: a.ready === true,
    missingModels: (Array.isArray(a.missingModels) ? a.missingModels : [])
      .filter((m): m is Record<string, unknown> => !!m && typeof m === 'object')
      .map((m) => ({ id: String(m.id ?? ''), name: String(m.name ?? ''), sizeBytes: n(m.sizeBytes) })),
    sources: n(a.sources),
    pending: n(a.pending),
    nodes: n(a.nodes),
  };
  if (typeof a.autoInclude === 'boolean') out.autoInclude = a.autoInclude;
  return out;
}

/**
 * The status from the core, asked for after this call: a request already on its
 * way may have been answered before the change the caller knows of, so one more
 * follows it (one for all callers meanwhile). A failure keeps and answers the old one.
 */
export function refreshBrainStatus(): Promise<BrainStatus | null> {
  if (!inFlight) return requestBrainStatus();
  followUp ??= inFlight.then(() => {
    followUp = null;
    return inFlight ?? requestBrainStatus();
  });
  return followUp;
}

function requestBrainStatus(): Promise<BrainStatus | null> {
  if (inFlight) return inFlight;
  inFlight = appCommands.brain_status().then(
    (answer) => {
      status = readBrainStatus(answer) ?? status;
      statusError = null;
      return status;
    },
    (error: unknown) => {
      statusError = error ?? 'error';
      return status;
    },
  ).finally(() => {
    inFlight = null;
    notify();
  });
  return inFlight;
}

function wire(): void {
  if (wired) return;
  wired = true;
  listenEvent('knowledge-changed', () => {
    if (changeTimer !== null) clearTimeout(changeTimer);
    changeTimer = setTimeout(() => {
      changeTimer = null;
      emptyCaches();
      void refreshBrainStatus();
    }, CHANGE_DEBOUNCE_MS);
  }).catch(() => undefined);
  listenEvent('brain-progress', (payload) => {
    const p = payload as BrainProgress | null;
    progress = p && typeof p === 'object' ? p : null;
    notify();
    if (!progress || progress.phase === 'idle' || Number(progress.done) >= Number(progress.total)) {
      emptyCaches();
      void refreshBrainStatus();
      return;
    }
    // A stream of progress refreshes the status at most once per interval.
    if (progressTimer !== null) return;
    progressTimer = setTimeout(() => {
      progressTimer = null;
      void refreshBrainStatus();
    }, PROGRESS_REFRESH_MS);
  }).catch(() => undefined);
}

export function subscribeBrainStore(listener: () => void): () => void {
  wire();
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export const brainStatusSnapshot = (): BrainStatus | null => status;
export const brainProgressSnapshot = (): BrainProgress | null => progress;
export const brainStatusErrorSnapshot = (): unknown => statusError;

export function useBrainStatus(): BrainStatus | null {
  const current = useSyncExternalStore(subscribeBrainStore, brainStatusSnapshot, brainStatusSnapshot);
  useEffect(() => {
    // Views mounting together share the first request.
    if (status === null) void requestBrainStatus();
  }, []);
  return current;
}

/** Why the last status request was refused; null while none was or once one is answered. */
export function useBrainStatusError(): unknown {
  return useSyncExternalStore(subscribeBrainStore, brainStatusErrorSnapshot, brainStatusErrorSnapshot);
}

export function useBrainProgress(): BrainProgress | null {
  return useSyncExternalStore(subscribeBrainStore, brainProgressSnapshot, brainProgressSnapshot);
}

const changeSnapshot = (): number => changeCount;

export function readSourceState(answer: unknown): SourceState | null {
  if (!answer || typeof answer !== 'object') return null;
  const a = answer as Record<string, unknown>;
  const names: readonly string[] = ['indexed', 'pending', 'excluded-user', 'excluded-folder', 'locked', 'duplicate'];
  if (typeof a.sourceId !== 'string' || typeof a.state !== 'string' || !names.includes(a.state)) return null;
  return {
    sourceId: a.sourceId,
    state: a.state as SourceStateName,
    reason: typeof a.reason === 'string' ? a.reason : null,
    duplicateOf: typeof a.duplicateOf === 'string' ? a.duplicateOf : null,
  };
}

async function fetchSourceStates(ids: string[]): Promise<void> {
  for (let at = 0; at < ids.length; at += SOURCE_BATCH) {
    const batch = ids.slice(at, at + SOURCE_BATCH);
    const answers = await Promise.allSettled(batch.map((id) => appCommands.knowledge_source_state(id)));
    answers.forEach((answer, i) => {
      const state = answer.status === 'fulfilled' ? readSourceState(answer.value) : null;
      if (state) sourceStates.set(batch[i], state);
      else sourceStates.delete(batch[i]);
    });
    notify();
  }
}

/** Asks for the ids nobody has asked for yet; for views and tests alike. */
export function requestSourceStates(ids: readonly string[]): Promise<void> {
  const fresh = ids.filter((id) => !requested.has(id));
  for (const id of fresh) requested.add(id);
  if (fresh.length === 0) return Promise.resolve();
  return fetchSourceStates([...new Set(fresh)]);
}

export function knownSourceStates(ids: readonly string[]): Record<string, SourceState> {
  const out: Record<string, SourceState> = {};
  for (const id of ids) {
    const state = sourceStates.get(id);
    if (state) out[id] = state;
  }
  return out;
}

/** The known states of the given sources; unknown ones are left out. */
export function useSourceStates(ids: readonly string[], enabled: boolean): Record<string, SourceState> {
  const counter = useSyncExternalStore(subscribeBrainStore, changeSnapshot, changeSnapshot);
  const joined = ids.join('\n');
  useEffect(() => {
    if (enabled) void requestSourceStates(joined === '' ? [] : joined.split('\n'));
  }, [joined, enabled, counter]);
  return knownSourceStates(joined === '' ? [] : joined.split('\n'));
}

export async function setSourcesIncluded(ids: readonly string[], include: boolean): Promise<void> {
  void appCommands.log_ui('brain.source_set');
  await appCommands.knowledge_source_set([...ids], include);
  for (const id of ids) {
    sourceStates.delete(id);
    requested.delete(id);
  }
  profiles.clear();
  notify();
  void refreshBrainStatus();
}

/** True when the action finished without error; toasts either way. */
export async function runReportedOk(action: () => Promise<unknown>, successKey?: string): Promise<boolean> {
  let ok = false;
  await runWithToast(async () => {
    await action();
    ok = true;
  }, successKey);
  return ok;
}

export function loadEntityProfile(nodeId: string): Promise<unknown> {
  const cached = profiles.get(nodeId);
  if (cached) return cached;
  const request = appCommands.knowledge_profile(nodeId);
  profiles.set(nodeId, request);
  request.catch(() => {
    if (profiles.get(nodeId) === request) profiles.delete(nodeId);
  });
  return request;
}

export function clearEntityProfiles(): void {
  profiles.clear();
}

export const TOUR_DONE_KEY = 'dovar.brain.tour-done';
export const OVERVIEW_HINT_KEY = 'dovar.brain.overview-hint-closed';
export const VIEW_MODE_KEY = 'dovar.brain.view-mode';

/** Local storage that never throws: private modes refuse it. */
export function readLocalFlag(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeLocalFlag(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Nothing to keep then; the view still works.
  }
}

export { useReducedMotion } from '../kit/theme';

/** For tests: forget the cached state and the wiring. */
export function resetBrainStore(): void {
  emptyCaches();
  status = null;
  statusError = null;
  progress = null;
  inFlight = null;
  followUp = null;
  wired = false;
  if (changeTimer !== null) clearTimeout(changeTimer);
  if (progressTimer !== null) clearTimeout(progressTimer);
  changeTimer = null;
  progressTimer = null;
}
