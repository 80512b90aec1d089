import { act } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, removeHost, settle } from "./bridge/fakeHost.test-support";

beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  vi.resetModules();
});
afterEach(() => {
  removeHost();
  history.replaceState(null, "", "/");
});

async function start(query: string, answer: (name: string) => Promise<unknown>) {
  history.replaceState(null, "", "/index.html" + query);
  const host = installFakeHost(query.includes("pill") ? "pill" : "main");
  host.answer = answer;
  await act(async () => {
    await import("./main");
    await settle();
  });
  return host;
}

describe("start", () => {
  it("starts the main frame in the core's language", async () => {
    const host = await start("", (name: string) =>
      name === "app_info" ? Promise.resolve({ version: "0.3.2", locale: "de", settings: { onboardingDone: true } }) : Promise.reject({ code: "E-APP-01", message: "x" }),
    );
    expect(host.calls[0].name).toBe("app_info");
    expect(document.documentElement.lang).toBe("de");
    expect(document.documentElement.classList.contains("pill-root")).toBe(false);
    expect(document.getElementById("root")!.textContent).not.toBe("");
  });

  it("shows the start failure when app_info fails", async () => {
    await start("", () => Promise.reject({ code: "E-APP-01", message: "x" }));
    expect(document.getElementById("root")!.textContent).toContain("Dovar Ziror could not start");
  });

  it("gives the pill window a transparent page", async () => {
    const host = await start("?view=pill", () => Promise.resolve({ version: "0.3.2", locale: "en" }));
    expect(host.calls[0].name).toBe("app_info");
    expect(document.documentElement.classList.contains("pill-root")).toBe(true);
  });
});
