import { cleanup } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, vi } from "vitest";
import { initTexts } from "../i18n";
import { dismissToast, toastSnapshot } from "../toast";
import type { DovarHost, HostEvent } from "./host";

// A host the tests drive: it records every call, answers commands through a
// replaceable handler and delivers events on demand.
export interface FakeHost extends DovarHost {
  calls: { name: string; args: Record<string, unknown> | undefined; argCount: number }[];
  listens: string[];
  answer: (name: string, args?: Record<string, unknown>) => Promise<unknown>;
  listenResult: () => Promise<void>;
  emit(name: string, payload: unknown): void;
}

export function installFakeHost(label = "main"): FakeHost {
  const handlers = new Map<string, Set<(e: HostEvent) => void>>();
  const fake: FakeHost = {
    label,
    audioBase: "didad-arori://localhost/",
    calls: [],
    listens: [],
    answer: () => Promise.resolve(null),
    listenResult: () => Promise.resolve(),
    invoke(name: string, args?: Record<string, unknown>) {
      fake.calls.push({ name, args, argCount: arguments.length - 1 });
      return fake.answer(name, args);
    },
    listen(name, handler) {
      fake.listens.push(name);
      return fake.listenResult().then(() => {
        let set = handlers.get(name);
        if (!set) handlers.set(name, (set = new Set()));
        set.add(handler);
        return () => {
          set.delete(handler);
        };
      });
    },
    shell: () => Promise.resolve(null),
    emit(name, payload) {
      for (const h of Array.from(handlers.get(name) ?? [])) h({ event: name, payload });
    },
  };
  window.__dovarHost = fake;
  return fake;
}

export function removeHost(): void {
  delete window.__dovarHost;
}

// Lets pending promise callbacks run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

// English texts, a fresh main-page host before each test, and after it no
// rendered tree, no toast, no host and real timers again. `onInstall` receives the host.
export function fakeHostEachTest(onInstall: (host: FakeHost) => void): void {
  beforeAll(() => {
    initTexts("en");
  });
  beforeEach(() => {
    onInstall(installFakeHost("main"));
  });
  afterEach(() => {
    cleanup();
    for (const toast of toastSnapshot()) dismissToast(toast.id);
    removeHost();
    vi.useRealTimers();
  });
}
