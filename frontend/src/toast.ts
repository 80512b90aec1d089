import { useSyncExternalStore } from "react";

// The page-wide toast list. Hosts subscribe when they appear and show the
// current list at once, so a toast raised before any host exists still shows.

export type ToastTone = "ok" | "bad" | (string & {});

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface Toast {
  id: number;
  tone: ToastTone;
  text: string;
  action?: ToastAction;
}

export const TOAST_LIMIT = 4;
export const TOAST_MS = 3500;
export const TOAST_WITH_ACTION_MS = 6000;

let toasts: readonly Toast[] = [];
let nextId = 1;
const listeners = new Set<() => void>();
const timers = new Map<number, ReturnType<typeof setTimeout>>();

function publish(next: readonly Toast[]) {
  toasts = next;
  for (const l of Array.from(listeners)) l();
}

// Adds a toast and keeps the newest four. A "bad" toast stays until closed.
export function showToast(tone: ToastTone, text: string, action?: ToastAction): number {
  const toast: Toast = action ? { id: nextId++, tone, text, action } : { id: nextId++, tone, text };
  const kept = [...toasts, toast];
  for (const dropped of kept.slice(0, Math.max(0, kept.length - TOAST_LIMIT))) clearTimer(dropped.id);
  publish(kept.slice(-TOAST_LIMIT));
  if (tone !== "bad") {
    timers.set(
      toast.id,
      setTimeout(() => dismissToast(toast.id), action ? TOAST_WITH_ACTION_MS : TOAST_MS),
    );
  }
  return toast.id;
}

function clearTimer(id: number) {
  const t = timers.get(id);
  if (t !== undefined) clearTimeout(t);
  timers.delete(id);
}

export function dismissToast(id: number): void {
  clearTimer(id);
  if (!toasts.some((t) => t.id === id)) return;
  publish(toasts.filter((t) => t.id !== id));
}

// Error toasts belong to the view they were raised in: leaving it takes them away.
export function dismissBadToasts(): void {
  for (const t of toasts) if (t.tone === "bad") clearTimer(t.id);
  if (!toasts.some((t) => t.tone === "bad")) return;
  publish(toasts.filter((t) => t.tone !== "bad"));
}

export function subscribeToasts(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function toastSnapshot(): readonly Toast[] {
  return toasts;
}

// The current toasts for a component (the toast host).
export function useToasts(): readonly Toast[] {
  return useSyncExternalStore(subscribeToasts, toastSnapshot, toastSnapshot);
}
