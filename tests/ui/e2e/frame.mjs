// The main frame against the harness: language, navigation, shortcuts and a failed start.

import path from "node:path";
import { check, clippedTexts, openPages, settled, shot, startHarness, text, until, useScheme, visible } from "./driver.mjs";

// A text field the frame does not own, so the checks do not wait for a view.
async function addTextField(page) {
  await page.evaluate(() => {
    const input = document.createElement("input");
    input.id = "e2e-field";
    input.value = "ein Feld";
    document.querySelector(".main-content")?.appendChild(input);
  });
  await page.locator("#e2e-field").focus();
}

async function section(page) {
  return page.locator(".main-content").getAttribute("data-section");
}

export async function run({ browser, harnessPath, artifacts, language }) {
  const tag = `[${language}]`;
  const h = await startHarness(harnessPath, language);
  const p = await openPages(browser, h, { context: { timezoneId: "Europe/Berlin" } });
  try {
    const { main } = p;
    check(await visible(main.locator(".sidebar"), 20000), `${tag} the frame shows its sidebar`);
    check((await main.evaluate(() => document.documentElement.lang)) === language, `${tag} lang is ${language}`);
    const nav = await main.locator(".sidebar-nav").innerText();
    for (const key of ["nav.overview", "nav.library", "nav.models", "nav.settings"]) {
      check(nav.includes(text(language, key)), `${tag} the sidebar holds "${text(language, key)}"`);
    }
    // The harness has no recognition model; the line says so once the model status has come.
    const statusText = () => main.locator(".status-line-text").first().innerText().catch(() => "");
    await until(async () => (await statusText()) === text(language, "status.model_missing"), 5000);
    const status = await statusText();
    check(status === text(language, "status.model_missing"), `${tag} the status line reads "${status}"`);
    const ask = await main.locator(".ask-button-label").innerText();
    check(ask === text(language, "ask.title"), `${tag} the ask button reads "${ask}"`);
    const cut = await clippedTexts(main, ".app-shell");
    check(cut.length === 0, `${tag} no text of the frame is cut (${cut})`);
    await shot(main, path.join(artifacts, `frame-${language}-light.png`));

    // Every status line the core can drive from here fits the sidebar whole.
    for (const [what, event, payload, key, values] of [
      ["recording", "pill-state", { state: "listening", mode: "dictation", elapsedSeconds: 754, silent: false, silenceBeep: 0 }, "status.recording", { time: "12:34" }],
      ["processing", "pill-state", { state: "processing", mode: "dictation", elapsedSeconds: 0, silent: false, silenceBeep: 0 }, "status.processing", {}],
      ["download", "model-progress", { id: "e2e-model", phase: "download", received: 100, total: 100 }, "status.download", { percent: 100 }],
    ]) {
      if (what === "download") await h.emit("main", "pill-state", { state: "idle", mode: "dictation", elapsedSeconds: 0, silent: false, silenceBeep: 0 });
      await h.emit("main", event, payload);
      const want = text(language, key, values);
      const shown = await until(async () => ((await main.locator(".status-line-text").innerText().catch(() => "")) === want ? want : null), 5000);
      check(shown === want, `${tag} the ${what} status reads "${want}"`);
      const cutNow = await clippedTexts(main, ".sidebar");
      check(cutNow.length === 0, `${tag} the ${what} status fits the sidebar (${cutNow})`);
    }
    await h.emit("main", "model-progress", { id: "e2e-model", phase: "done", received: 100, total: 100 });
    await until(async () => (await main.locator(".status-line-text").innerText()) === text(language, "status.model_missing"), 5000);

    // The action bar sits 20 px above the main column's bottom edge, under a short view too.
    // The capsule may still be moving after the status line changed: it has to come to rest there.
    let bar = null;
    await until(async () => {
      bar = await main.evaluate(() => {
        const column = document.querySelector(".main-column")?.getBoundingClientRect();
        const capsule = document.querySelector(".pill-app-bar")?.getBoundingClientRect();
        return column && capsule ? Math.round(column.bottom - capsule.bottom) : null;
      });
      return bar === 20;
    }, 5000);
    check(bar === 20, `${tag} the action bar ends 20 px above the bottom (${bar})`);

    // "navigate": an unknown target is the overview, a sub-target its section.
    for (const [target, want] of [
      ["library", "library"],
      ["bogus", "overview"],
      ["settings-test", "settings"],
    ]) {
      await h.emit("main", "navigate", target);
      const got = await until(async () => ((await section(main)) === want ? want : null), 5000);
      check(got === want, `${tag} navigate "${target}" shows ${want}`);
    }

    // Ctrl+K inside a text field still opens the library and logs it.
    await addTextField(main);
    const before = (await h.dispatched()).length;
    await main.keyboard.press("Control+k");
    check((await until(async () => ((await section(main)) === "library" ? 1 : 0), 5000)) === 1, `${tag} Ctrl+K shows the library`);
    const logged = await until(async () =>
      (await h.dispatched(before)).some(([, name, args]) => name === "log_ui" && JSON.stringify(args).includes("search.shortcut")),
    );
    check(logged, `${tag} Ctrl+K logs "search.shortcut"`);

    // Space in a text field is the field's: nothing reaches the core.
    await addTextField(main);
    // The views passed on the way (the settings cards among them) send their loads first.
    await until(async () => {
      const sent = (await h.dispatched()).length;
      await settled(main);
      return (await h.dispatched()).length === sent;
    }, 10000, 0);
    const quiet = (await h.dispatched()).length;
    await main.keyboard.press("Space");
    await settled(main);
    // The library view behind the field may still be loading its lists, and the settings view
    // left for it ends its microphone test (its device list may still be arriving) and its
    // cards may still ask for the program's version.
    const after = (await h.dispatched(quiet)).filter(
      ([, name]) => !/_(list|status|overview)$/.test(name) && name !== "mic_test_stop" && name !== "input_devices" && name !== "app_info",
    );
    check(after.length === 0, `${tag} Space in a text field dispatches nothing (${JSON.stringify(after)})`);
    check((await main.locator("#e2e-field").inputValue()) === "ein Feld ", `${tag} the field got the space`);

    // Dark and reduced motion: the theme follows the system.
    await main.emulateMedia({ colorScheme: "dark", reducedMotion: "reduce" });
    check(await until(() => main.evaluate(() => document.documentElement.classList.contains("dark")), 3000), `${tag} dark follows the system`);
    await h.emit("main", "navigate", "overview");
    await until(async () => ((await section(main)) === "overview" ? 1 : 0), 5000);
    const background = await main.evaluate(() => getComputedStyle(document.querySelector(".app-shell")).backgroundColor);
    check(background === "rgb(11, 13, 16)", `${tag} the dark frame paints the dark background (${background})`);
    await shot(main, path.join(artifacts, `frame-${language}-dark.png`));
  } finally {
    await p.close();
    await h.stop();
  }

  // app_info refused: the start failure, in the harness's language from the browser's.
  const failed = await startHarness(harnessPath, language);
  const q = await openPages(browser, failed, {
    refuse: ["app_info"],
    pill: false,
    context: { locale: language === "de" ? "de-DE" : "en-US" },
  });
  try {
    const shown = await visible(q.main.getByText(text(language, "app.start_failed")), 20000);
    check(shown, `${tag} a refused app_info shows "app.start_failed"`);
    await shot(q.main, path.join(artifacts, `start-failed-${language}-light.png`));
    await useScheme(q.main, "dark");
    await shot(q.main, path.join(artifacts, `start-failed-${language}-dark.png`));
  } finally {
    await q.close();
    await failed.stop();
  }
}
