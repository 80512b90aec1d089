import { useEffect, useSyncExternalStore } from 'react';
import { endSubscriptions, listenEvent } from '../bridge';

/** How the last install of a model ended when it did not work. */
export interface ModelFailure {
  code: string;
  message: string;
}

// Page-wide, so a failure that came while the models view was closed is still
// on its card when the view opens. Listening runs while any user is mounted.
let failures: ReadonlyMap<string, ModelFailure> = new Map();
const listeners = new Set<() => void>();
let users = 0;
let subscriptions: Promise<() => void>[] = [];

function publish(next: ReadonlyMap<string, ModelFailure>) {
  failures = next;
  for (const l of Array.from(listeners)) l();
}

export function clearModelFailure(id: string): void {
  if (!failures.has(id)) return;
  const next = new Map(failures);
  next.delete(id);
  publish(next);
}

/** A download the user stopped ends as a failure that needs no word. */
export function isCancelled(event: { code?: string | null; message?: string | null }): boolean {
  return (event.message ?? '').includes('cancelled');
}

export function applyInstalled(event: { id: string; ok: boolean; code?: string | null; message?: string | null }): void {
  if (event.ok || !event.code || isCancelled(event)) {
    clearModelFailure(event.id);
    return;
  }
  publish(new Map(failures).set(event.id, { code: event.code, message: event.message ?? event.code }));
}

function start() {
  subscriptions = [
    listenEvent('model-installed', (p) => {
      if (p && typeof p.id === 'string') applyInstalled(p);
    }),
    // A new attempt is under way.
    listenEvent('model-progress', (p) => {
      if (p && typeof p.id === 'string') clearModelFailure(p.id);
    }),
  ];
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

const snapshot = () => failures;

/** The failed installs by model id, kept until the model loads or is tried again. */
export function useModelFailures(): ReadonlyMap<string, ModelFailure> {
  useEffect(() => {
    if (users++ === 0) start();
    return () => {
      if (--users === 0) {
        endSubscriptions(subscriptions);
        subscriptions = [];
      }
    };
  }, []);
  return useSyncExternalStore(subscribe, snapshot, snapshot);
}

export function resetModelFailures(): void {
  publish(new Map());
}
