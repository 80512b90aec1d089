import { host, NO_HOST } from "./host";

// Every event the core sends to the pages.
export const EVENT_NAMES = [
  "navigate",
  "quit-confirm",
  "pill-anchor",
  "intake-open",
  "uninstall-request",
  "lock-changed",
  "vorgang-updated",
  "types-changed",
  "intake-queue",
  "intake-password",
  "intake-notice",
  "mic-level",
  "dediv-enroll-level",
  "anonymize-progress",
  "vorgang-progress",
  "vorgang-token",
  "templates-changed",
  "pill-state",
  "pill-level",
  "hotkey-captured",
  "model-progress",
  "model-installed",
  "folders-changed",
  "search-progress",
  "knowledge-changed",
  "brain-progress",
  "ask-token",
  "account-changed",
  "sign-in-browser",
  "profile-changed",
  "sync-changed",
  "sync-progress",
  "sync-pairing",
  "zip-progress",
  "store-damaged",
] as const;

export type EventName = (typeof EVENT_NAMES)[number];

// Payloads the pages rely on; the "-changed" events carry nothing they read.
export interface KnownPayloads {
  navigate: string;
  "pill-anchor": string;
  "intake-queue": { position: number; total: number };
  "intake-notice": { tone: string; text: string };
  "model-progress": { id: string; phase: string; received: number; total: number };
  "model-installed": { id: string; ok: boolean; code?: string | null; message?: string | null };
  "vorgang-progress": { id: string; phase: string; fraction: number };
  "search-progress": { phase: string; done: number; total: number };
  "zip-progress": { folderId: string; done: number; total: number };
}

export type EventPayload<N extends EventName> = N extends keyof KnownPayloads ? KnownPayloads[N] : unknown;

// Subscribes to a core event; the handler gets the payload alone. Resolves to
// the function that ends the subscription.
export function listenEvent<N extends EventName>(
  name: N,
  handler: (payload: EventPayload<N>) => void,
): Promise<() => void> {
  const h = host();
  if (!h) return Promise.reject(NO_HOST);
  try {
    return h.listen(name, (event) => handler(event.payload as EventPayload<N>));
  } catch (error) {
    return Promise.reject(error);
  }
}

// Ends a list of subscriptions once each has resolved; failed ones are skipped.
export function endSubscriptions(subscriptions: Promise<() => void>[]): void {
  for (const s of subscriptions) {
    s.then(
      (end) => end(),
      () => undefined,
    );
  }
}
