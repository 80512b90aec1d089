import { afterEach, describe, expect, it, vi } from "vitest";

// The page entry only hands the root element to the start of the app; the
// start itself is tested with the frame.
const startApp = vi.fn(() => Promise.resolve());
vi.mock("./app", () => ({ startApp }));

afterEach(() => {
  startApp.mockClear();
  vi.resetModules();
});

describe("entry", () => {
  it("starts the app on the root element", async () => {
    document.body.innerHTML = '<div id="root"></div>';
    await import("./main");
    expect(startApp).toHaveBeenCalledTimes(1);
    expect(startApp).toHaveBeenCalledWith(document.getElementById("root"));
  });
});
