// The sync card's live copy of the sync status: the events are subscribed
// first, then the status is loaded once; an event that comes before that
// load answers wins over it, and progress counts only once a status is known.
import { useCallback, useEffect, useRef, useState } from 'react';
import { endSubscriptions, listenEvent, syncCommands } from '../bridge';
import { asStatus, isObject, type SyncProgress, type SyncStatus } from './types';

export interface SyncStatusSource {
  status: SyncStatus | null;
  /** Loads the status again; an event meanwhile wins over its answer. */
  refresh: () => Promise<void>;
}

export function useSyncStatusSource(): SyncStatusSource {
  const [status, setStatus] = useState<SyncStatus | null>(null);
  const live = useRef(true);
  // Counts the changes from events, so that a load started before one of them is stale.
  const changes = useRef(0);
  const known = useRef(false);

  const load = useCallback(async () => {
    const before = changes.current;
    let answer: unknown;
    try {
      answer = await syncCommands.sync_status();
    } catch {
      return;
    }
    const next = asStatus(answer);
    if (!live.current || !next || changes.current !== before) return;
    known.current = true;
    setStatus(next);
  }, []);

  useEffect(() => {
    live.current = true;
    const subscriptions = [
      listenEvent('sync-changed', (payload) => {
        const next = asStatus(payload);
        if (!live.current || !next) return;
        changes.current += 1;
        known.current = true;
        setStatus(next);
      }),
      listenEvent('sync-progress', (payload) => {
        if (!live.current || !known.current || !isObject(payload)) return;
        changes.current += 1;
        const progress = payload as unknown as SyncProgress;
        setStatus((was) => (was ? { ...was, progress } : was));
      }),
    ];
    // Loaded once the subscriptions stand (or failed), so that no change falls between.
    void Promise.allSettled(subscriptions).then(() => {
      if (live.current) void load();
    });
    return () => {
      live.current = false;
      endSubscriptions(subscriptions);
    };
  }, [load]);

  return { status, refresh: load };
}
