// The window's shared knowledge status: one request at a time, refreshed by
// the knowledge events, read by every view through `useBrainStatus`.
import { useEffect, useSyncExternalStore } from 'react';
import { appCommands, listenEvent } from '../bridge';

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
let progress: BrainProgress | null = null;
let inFlight: Promise<BrainStatus | null> | null = null;
let wired = false;
let changeTimer: ReturnType<typeof setTimeout> | null = null;
let progressTimer: ReturnType<typeof setTimeout> | null = null;
const listeners = new Set<() => void>();

function notify(): void {
  for (const l of [...listeners]) l();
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

/** The status from the core; a failure keeps and answers the old one. */
export function refreshBrainStatus(): Promise<BrainStatus | null> {
  if (inFlight) return inFlight;
  inFlight = appCommands.brain_status().then(
    (answer) => {
      status = readBrainStatus(answer) ?? status;
      return status;
    },
    () => status,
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
      void refreshBrainStatus();
    }, CHANGE_DEBOUNCE_MS);
  }).catch(() => undefined);
  listenEvent('brain-progress', (payload) => {
    const p = payload as BrainProgress | null;
    progress = p && typeof p === 'object' ? p : null;
    notify();
    if (!progress || progress.phase === 'idle' || Number(progress.done) >= Number(progress.total)) {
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

function subscribe(listener: () => void): () => void {
  wire();
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export const brainStatusSnapshot = (): BrainStatus | null => status;
export const brainProgressSnapshot = (): BrainProgress | null => progress;

export function useBrainStatus(): BrainStatus | null {
  const current = useSyncExternalStore(subscribe, brainStatusSnapshot, brainStatusSnapshot);
  useEffect(() => {
    if (status === null) void refreshBrainStatus();
  }, []);
  return current;
}

/** For tests: forget the cached state and the wiring. */
export function resetBrainStore(): void {
  status = null;
  progress = null;
  inFlight = null;
  wired = false;
  if (changeTimer !== null) clearTimeout(changeTimer);
  if (progressTimer !== null) clearTimeout(progressTimer);
  changeTimer = null;
  progressTimer = null;
}
