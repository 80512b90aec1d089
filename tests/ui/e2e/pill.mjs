// The pill window driven by injected "pill-state" records.

import path from "node:path";
import { animationsDone, answered, check, clippedTexts, openPages, settled, shot, startHarness, text, until, useScheme } from "./driver.mjs";

const record = (state, extra = {}) => ({
  state,
  mode: "dictation",
  elapsedSeconds: null,
  silent: false,
  silenceBeep: 0,
  message: null,
  vorgangId: null,
  action: null,
  ...extra,
});

// Every phase the capsule draws, with a record that shows it; the hints are
// the core's own, in the page's language.
const phases = (language) => [
  ["ready", record("ready")],
  ["recording", record("recording", { elapsedSeconds: 3 })],
  ["listening", record("listening", { elapsedSeconds: 12 })],
  ["processing", record("processing")],
  ["done", record("done", { vorgangId: "e2e" })],
  ["error", record("error", { message: "<b>Mikrofon</b> nicht verfügbar" })],
  ["hint", record("hint", { message: text(language, "native.pill.tap_hint") })],
  ["hint-models", record("hint", { message: text(language, "native.pill.nothing_heard"), action: "load-models" })],
  ["not-inserted", record("not-inserted", { vorgangId: "e2e" })],
];

// The transparent window over a desktop of the scheme's page colour, for the picture only.
const DESKTOP = "html.pill-root, html.pill-root body { background: var(--bg) !important; }";

const near = (a, b) => Math.abs(a - b) < 0.51;

async function lastBounds(h) {
  const calls = (await h.dispatched()).filter(([label, name]) => label === "pill" && name === "pill_bounds");
  return calls.length ? calls[calls.length - 1][2] : null;
}

async function capsuleBox(pill) {
  return pill.locator(".pill-capsule").evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  });
}

export async function run({ browser, harnessPath, artifacts, language }) {
  const tag = `[${language}]`;
  const h = await startHarness(harnessPath, language);
  const p = await openPages(browser, h);
  try {
    const { pill } = p;
    await pill.setViewportSize({ width: 640, height: 200 });
    await pill.waitForFunction(() => document.documentElement.classList.contains("pill-root"), null, { timeout: 20000 });
    const transparent = await pill.evaluate(() => [getComputedStyle(document.documentElement).backgroundColor, getComputedStyle(document.body).backgroundColor]);
    check(transparent.every((c) => c === "rgba(0, 0, 0, 0)"), `${tag} the pill page paints nothing around the capsule (${transparent})`);

    const PHASES = phases(language);
    for (const scheme of ["light", "dark"]) {
      await useScheme(pill, scheme);
      for (const [name, payload] of PHASES) {
        const phase = name === "hint-models" ? "hint" : name;
        await h.emit("pill", "pill-state", payload);
        const shown = await until(async () => {
          const capsule = pill.locator(".pill-capsule");
          if ((await capsule.getAttribute("data-phase").catch(() => null)) !== phase) return false;
          return !payload.message || (await capsule.innerText().catch(() => "")).includes(payload.message);
        }, 5000);
        check(shown, `${tag} "${name}" shows its capsule (${scheme})`);
        // The capsule's entry and the collapse are over.
        await animationsDone(pill);
        const cut = await clippedTexts(pill, ".pill-capsule");
        const fits = await pill.evaluate(() => {
          const capsule = document.querySelector(".pill-capsule").getBoundingClientRect();
          const message = document.querySelector(".pill-message-text")?.getBoundingClientRect();
          return !message || (message.top >= capsule.top && message.bottom <= capsule.bottom);
        });
        check(cut.length === 0 && fits, `${tag} "${name}" shows its text whole inside the capsule (${scheme}; ${cut})`);
        await pill.addStyleTag({ content: DESKTOP }).then((style) =>
          shot(pill, path.join(artifacts, `pill-${name}-${language}-${scheme}.png`)).finally(() => style.evaluate((el) => el.remove())),
        );
      }
    }
    await useScheme(pill, "light");
    const errorText = await (async () => {
      await h.emit("pill", "pill-state", PHASES[5][1]);
      await until(async () => (await pill.locator(".pill-capsule").getAttribute("data-phase").catch(() => null)) === "error", 5000);
      return pill.locator(".pill-capsule").innerText();
    })();
    check(errorText.includes("<b>Mikrofon</b>"), `${tag} an HTML-looking message is shown as text`);
    check((await pill.locator(".pill-capsule b").count()) === 0, `${tag} the message makes no element`);

    // Escape on an error hands the dismissal to the core.
    const before = (await h.dispatched()).length;
    await pill.keyboard.press("Escape");
    const dismissed = await until(async () => (await h.dispatched(before)).some(([l, n]) => l === "pill" && n === "pill_dismiss"), 5000);
    check(dismissed, `${tag} Escape on an error sends pill_dismiss`);

    // The capsule's box reaches the core, and "top-left" puts it at the padding.
    await h.emit("pill", "pill-state", record("ready"));
    await until(async () => (await pill.locator(".pill-capsule").getAttribute("data-phase").catch(() => null)) === "ready", 5000);
    await h.emit("pill", "pill-anchor", "top-left");
    const placed = await until(async () => {
      const box = await capsuleBox(pill).catch(() => null);
      return box && near(box.x, 24) && near(box.y, 24) ? box : null;
    }, 5000);
    check(placed !== null, `${tag} "top-left" puts the capsule at (24, 24): ${JSON.stringify(placed ?? (await capsuleBox(pill)))}`);
    const sent = await until(async () => {
      const b = await lastBounds(h);
      return b && placed && near(b.x, placed.x) && near(b.y, placed.y) && near(b.width, placed.width) && near(b.height, placed.height) ? b : null;
    }, 5000);
    check(sent !== null, `${tag} pill_bounds reaches the core with the capsule's box: ${JSON.stringify(await lastBounds(h))}`);
    await h.emit("pill", "pill-anchor", "bottom-center");
    await settled(pill);
  } finally {
    await p.close();
    await h.stop();
  }

  // Timers on the page's clock: listening → processing → done inside the 250 ms leave ends on
  // done, and done without a saved record asks the core to dismiss after 1.2 s, not before.
  const g = await startHarness(harnessPath, language);
  const q = await openPages(browser, g, { clock: { time: new Date("2026-03-29T00:30:00Z") } });
  try {
    const { pill } = q;
    await pill.waitForFunction(() => document.documentElement.classList.contains("pill-root"), null, { timeout: 20000 });
    // On a busy machine the page may not listen yet when the first state goes
    // out: send it again until it shows.
    const listening = await until(async () => {
      if (await pill.locator('.pill-capsule[data-phase="listening"]').first().isVisible()) return true;
      await g.emit("pill", "pill-state", record("listening", { elapsedSeconds: 2 }));
      return false;
    }, 20000, 500);
    check(listening, `${tag} listening under the page clock`);
    await pill.clock.pauseAt(new Date("2026-03-29T00:31:00Z"));
    const dismissals = async () => (await g.dispatched()).filter(([l, n]) => l === "pill" && n === "pill_dismiss").length;
    await g.emit("pill", "pill-state", record("processing"));
    await g.emit("pill", "pill-state", record("done"));
    const done = await until(async () => (await pill.locator(".pill-capsule").getAttribute("data-phase").catch(() => null)) === "done", 5000);
    check(done, `${tag} listening → processing → done inside 250 ms ends on done`);
    await pill.clock.runFor(1100);
    await answered(pill);
    check((await dismissals()) === 0, `${tag} done stays before 1.2 s`);
    await pill.clock.runFor(200);
    check(await until(async () => (await dismissals()) === 1, 3000), `${tag} done asks for pill_dismiss after 1.2 s`);
  } finally {
    await q.close();
    await g.stop();
  }
}
