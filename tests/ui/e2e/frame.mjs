// The main frame against the harness: language, navigation, shortcuts and a failed start.

import path from "node:path";
import { check, openPages, sleep, startHarness, text, until, visible } from "./driver.mjs";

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
    const status = await main.locator(".status-line-text").first().innerText().catch(() => "");
    // The harness has no recognition model.
    check(status === text(language, "status.model_missing"), `${tag} the status line reads "${status}"`);
    await main.screenshot({ path: path.join(artifacts, `frame-${language}-light.png`) });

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
    const quiet = (await h.dispatched()).length;
    await main.keyboard.press("Space");
    await sleep(800);
    const after = await h.dispatched(quiet);
    check(after.length === 0, `${tag} Space in a text field dispatches nothing (${JSON.stringify(after)})`);
    check((await main.locator("#e2e-field").inputValue()) === "ein Feld ", `${tag} the field got the space`);

    // Dark and reduced motion: the theme follows the system.
    await main.emulateMedia({ colorScheme: "dark", reducedMotion: "reduce" });
    check(await until(() => main.evaluate(() => document.documentElement.classList.contains("dark")), 3000), `${tag} dark follows the system`);
    await h.emit("main", "navigate", "overview");
    await sleep(300);
    await main.screenshot({ path: path.join(artifacts, `frame-${language}-dark.png`) });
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
    await q.main.screenshot({ path: path.join(artifacts, `start-failed-${language}-light.png`) });
  } finally {
    await q.close();
    await failed.stop();
  }
}
