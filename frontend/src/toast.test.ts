import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dismissBadToasts, dismissToast, showToast, subscribeToasts, toastSnapshot } from "./toast";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  for (const t of toastSnapshot()) dismissToast(t.id);
  vi.useRealTimers();
});

const texts = () => toastSnapshot().map((t) => t.text);

describe("toast store", () => {
  it("keeps the newest four; a bad toast stays after the others time out", () => {
    showToast("ok", "1");
    showToast("bad", "2");
    showToast("neutral", "3");
    showToast("ok", "4");
    showToast("ok", "5");
    expect(texts()).toEqual(["2", "3", "4", "5"]);
    vi.advanceTimersByTime(3499);
    expect(texts()).toEqual(["2", "3", "4", "5"]);
    vi.advanceTimersByTime(1);
    expect(texts()).toEqual(["2"]);
    vi.advanceTimersByTime(60_000);
    expect(texts()).toEqual(["2"]);
  });

  it("a view change takes the error toasts away and leaves the others to their time", () => {
    showToast("bad", "error");
    showToast("ok", "done");
    dismissBadToasts();
    expect(texts()).toEqual(["done"]);
    vi.advanceTimersByTime(3500);
    expect(texts()).toEqual([]);
  });

  it("gives a toast with an action 6,000 ms and counts ids up", () => {
    const a = showToast("ok", "with action", { label: "Undo", run: () => undefined });
    const b = showToast("ok", "plain");
    expect(b).toBe(a + 1);
    vi.advanceTimersByTime(3500);
    expect(texts()).toEqual(["with action"]);
    vi.advanceTimersByTime(2500);
    expect(texts()).toEqual([]);
  });

  it("tells subscribers of every change and ignores an unknown id", () => {
    const listener = vi.fn();
    const end = subscribeToasts(listener);
    const id = showToast("bad", "x");
    dismissToast(id);
    dismissToast(id);
    dismissToast(9999);
    expect(listener).toHaveBeenCalledTimes(2);
    end();
    showToast("bad", "y");
    expect(listener).toHaveBeenCalledTimes(2);
  });

  it("a toast pushed out early does not take a newer one with it when its time runs out", () => {
    showToast("ok", "old");
    vi.advanceTimersByTime(1000);
    for (const n of ["a", "b", "c", "d"]) showToast("bad", n);
    vi.advanceTimersByTime(5000);
    expect(texts()).toEqual(["a", "b", "c", "d"]);
  });
});
