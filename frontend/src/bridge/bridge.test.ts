import { afterEach, describe, expect, it } from "vitest";
import { audioUrl, errorCode, errorText, invokeCommand, listenEvent, NO_HOST } from ".";
import { installFakeHost, removeHost, settle } from "./fakeHost.test-support";

afterEach(removeHost);

describe("errorText and errorCode", () => {
  it.each([
    [{ code: "E-APP-01", message: "Something failed" }, "Something failed (E-APP-01)", "E-APP-01"],
    [{ message: "Only a message" }, "Only a message", undefined],
    [{ code: null, message: "Null code" }, "Null code", undefined],
    ["invalid args `next` for command `settings_save`", "invalid args `next` for command `settings_save`", undefined],
    [new Error("thrown"), "thrown", undefined],
    [42, "42", undefined],
    [{ code: "E-X-01" }, "[object Object]", "E-X-01"],
  ])("%j", (error, text, code) => {
    expect(errorText(error)).toBe(text);
    expect(errorCode(error)).toBe(code);
  });
});

describe("audioUrl", () => {
  it("keeps the whole id one path segment, with and without a host", () => {
    expect(audioUrl("a/b")).toBe("didad-arori://localhost/a%2Fb");
    installFakeHost();
    expect(audioUrl("a/b")).toMatch(/a%2Fb$/);
    expect(audioUrl("x y?#")).toBe("didad-arori://localhost/x%20y%3F%23");
  });
});

describe("invokeCommand and listenEvent", () => {
  it("reject with a text when the page has no host", async () => {
    await expect(invokeCommand("app_info")).rejects.toBe(NO_HOST);
    await expect(listenEvent("navigate", () => undefined)).rejects.toBe(NO_HOST);
  });

  it("send no argument object when none is given and pass failures through", async () => {
    const host = installFakeHost();
    host.answer = (name) => (name === "bad" ? Promise.reject({ code: "E-LOCK-01", message: "locked" }) : Promise.resolve(7));
    await expect(invokeCommand("app_info")).resolves.toBe(7);
    await expect(invokeCommand("bad", { a: 1 })).rejects.toEqual({ code: "E-LOCK-01", message: "locked" });
    expect(host.calls.map((c) => [c.name, c.argCount])).toEqual([
      ["app_info", 0],
      ["bad", 1],
    ]);
  });

  it("hand the payload alone to the handler until the subscription ends", async () => {
    const host = installFakeHost();
    const seen: unknown[] = [];
    const lost = listenEvent("navigate", (p) => seen.push(p));
    host.emit("navigate", "sent-before-resolve");
    const end = await lost;
    host.emit("navigate", "models");
    host.emit("pill-state", "other event");
    end();
    host.emit("navigate", "after-end");
    await settle();
    expect(seen).toEqual(["models"]);
  });
});
