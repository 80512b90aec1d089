import { afterEach, describe, expect, it, vi } from "vitest";
import { runWithToast } from "./runWithToast";
import { dismissToast, toastSnapshot } from "../toast";

afterEach(() => {
  for (const t of toastSnapshot()) dismissToast(t.id);
});

const shown = () => toastSnapshot().map((t) => [t.tone, t.text]);

describe("runWithToast", () => {
  it("returns the result and shows the success text (the key, before texts load) only when asked", async () => {
    await expect(runWithToast(() => Promise.resolve(5), "common.saved")).resolves.toBe(5);
    await expect(runWithToast(() => Promise.resolve(null))).resolves.toBeNull();
    expect(shown()).toEqual([["ok", "common.saved"]]);
  });

  it.each([
    ["a rejected {code, message}", () => Promise.reject({ code: "E-LOCK-01", message: "Locked" }), "Locked (E-LOCK-01)"],
    ["a rejected text", () => Promise.reject("Command no_such not found"), "Command no_such not found"],
    [
      "a synchronous throw",
      () => {
        throw new Error("boom");
      },
      "boom",
    ],
  ])("never rethrows %s: undefined and an error toast", async (_, action, text) => {
    const success = vi.fn();
    await expect(runWithToast(action as () => Promise<unknown>, "common.saved").then(success)).resolves.toBeUndefined();
    expect(success).toHaveBeenCalledWith(undefined);
    expect(shown()).toEqual([["bad", text]]);
  });
});
