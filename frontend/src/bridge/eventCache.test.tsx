import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createEventCache, useEventCache } from "./eventCache";
import { installFakeHost, removeHost, settle } from "./fakeHost.test-support";

afterEach(() => {
  removeHost();
  vi.resetModules();
});

// A load the test finishes by hand.
function controlledLoad<T>() {
  const pending: { resolve: (v: T[]) => void; reject: (e: unknown) => void }[] = [];
  const load = vi.fn(
    () =>
      new Promise<T[]>((resolve, reject) => {
        pending.push({ resolve, reject });
      }),
  );
  return { load, pending };
}

describe("createEventCache", () => {
  it("makes one load and one event subscription for two subscribers at once", async () => {
    const host = installFakeHost();
    const { load, pending } = controlledLoad<string>();
    const cache = createEventCache(load, "types-changed");
    const a = vi.fn();
    const b = vi.fn();
    cache.subscribe(a);
    cache.subscribe(b);
    expect(load).toHaveBeenCalledTimes(1);
    expect(host.listens).toEqual(["types-changed"]);
    pending[0].resolve(["x"]);
    await settle();
    expect(cache.snapshot()).toEqual(["x"]);
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenCalledTimes(1);
    // Each event reloads; a third subscriber neither loads nor subscribes again.
    cache.subscribe(vi.fn());
    expect(load).toHaveBeenCalledTimes(1);
    host.emit("types-changed", null);
    expect(load).toHaveBeenCalledTimes(2);
    expect(host.listens).toHaveLength(1);
  });

  it("shares a running load between refreshes", async () => {
    installFakeHost();
    const { load, pending } = controlledLoad<number>();
    const cache = createEventCache(load, "templates-changed");
    const first = cache.refresh();
    const second = cache.refresh();
    expect(second).toBe(first);
    expect(load).toHaveBeenCalledTimes(1);
    pending[0].resolve([1]);
    await first;
    void cache.refresh();
    expect(load).toHaveBeenCalledTimes(2);
  });

  it("stores [] after a first failure and keeps the list after a later one, telling listeners both times", async () => {
    installFakeHost();
    const { load, pending } = controlledLoad<string>();
    const cache = createEventCache(load, "types-changed");
    const listener = vi.fn();
    cache.subscribe(listener);
    pending[0].reject("no");
    await settle();
    expect(cache.snapshot()).toEqual([]);
    expect(listener).toHaveBeenCalledTimes(1);

    const ok = cache.refresh();
    pending[1].resolve(["kept"]);
    await ok;
    const failed = cache.refresh();
    pending[2].reject({ code: "E-APP-01", message: "x" });
    await failed;
    expect(cache.snapshot()).toEqual(["kept"]);
    expect(listener).toHaveBeenCalledTimes(3);
  });

  it("tries the event subscription again on the next subscribe after it failed", async () => {
    const host = installFakeHost();
    host.listenResult = () => Promise.reject("bridge not ready");
    const cache = createEventCache(() => Promise.resolve(["a"]), "types-changed");
    cache.subscribe(vi.fn());
    await settle();
    host.listenResult = () => Promise.resolve();
    cache.subscribe(vi.fn());
    await settle();
    expect(host.listens).toEqual(["types-changed", "types-changed"]);
    // Once subscribed, no further attempts.
    cache.subscribe(vi.fn());
    expect(host.listens).toHaveLength(2);
  });

  it("re-renders every view of the list together; set() replaces it at once", async () => {
    installFakeHost();
    const cache = createEventCache(() => Promise.resolve(["one"]), "types-changed");
    function View({ id }: { id: string }) {
      const list = useEventCache(cache);
      return <p data-testid={id}>{list === undefined ? "none" : list.join(",")}</p>;
    }
    render(
      <>
        <View id="a" />
        <View id="b" />
      </>,
    );
    await act(settle);
    expect(screen.getByTestId("a").textContent).toBe("one");
    act(() => cache.set(["two", "three"]));
    expect(screen.getByTestId("a").textContent).toBe("two,three");
    expect(screen.getByTestId("b").textContent).toBe("two,three");
  });
});

describe("typesCache", () => {
  it("loads types_list and follows types-changed", async () => {
    const host = installFakeHost();
    host.answer = (name) => Promise.resolve(name === "types_list" ? [{ id: "memo" }] : null);
    const { typesCache } = await import("./eventCache");
    typesCache.subscribe(vi.fn());
    typesCache.subscribe(vi.fn());
    await settle();
    expect(typesCache.snapshot()).toEqual([{ id: "memo" }]);
    expect(host.calls.map((c) => c.name)).toEqual(["types_list"]);
    expect(host.listens).toEqual(["types-changed"]);
  });
});
