import { useSyncExternalStore } from "react";
import { appCommands } from "./commands";
import { listenEvent, type EventName } from "./events";

export interface EventCache<T> {
  subscribe(listener: () => void): () => void;
  refresh(): Promise<void>;
  snapshot(): T[] | undefined;
  set(list: T[]): void;
}

// One page-wide list that reloads on its "-changed" event. The event
// subscription, once made, lasts as long as the page.
export function createEventCache<T>(load: () => Promise<T[]>, eventName: EventName): EventCache<T> {
  let list: T[] | undefined;
  let running: Promise<void> | undefined;
  let subscribed = false;
  let subscribing = false;
  const listeners = new Set<() => void>();

  const tell = () => {
    for (const l of Array.from(listeners)) l();
  };

  const refresh = (): Promise<void> => {
    if (running) return running;
    running = (async () => {
      try {
        list = await load();
      } catch {
        if (list === undefined) list = [];
      } finally {
        running = undefined;
      }
      tell();
    })();
    return running;
  };

  const follow = () => {
    if (subscribed || subscribing) return;
    subscribing = true;
    listenEvent(eventName, () => void refresh()).then(
      () => {
        subscribed = true;
        subscribing = false;
      },
      () => {
        subscribing = false;
      },
    );
  };

  return {
    subscribe(listener) {
      listeners.add(listener);
      follow();
      if (list === undefined) void refresh();
      return () => {
        listeners.delete(listener);
      };
    },
    refresh,
    snapshot: () => list,
    set(next) {
      list = next;
      tell();
    },
  };
}

// The cache's list for a component; re-renders every view showing it together.
export function useEventCache<T>(cache: EventCache<T>): T[] | undefined {
  return useSyncExternalStore(cache.subscribe, cache.snapshot, cache.snapshot);
}

export const typesCache = createEventCache<Record<string, unknown>>(
  () => appCommands.types_list() as Promise<Record<string, unknown>[]>,
  "types-changed",
);

export const templatesCache = createEventCache<Record<string, unknown>>(
  () => appCommands.templates_list() as Promise<Record<string, unknown>[]>,
  "templates-changed",
);
