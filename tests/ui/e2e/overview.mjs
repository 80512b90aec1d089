// The overview against the real core: without a recognition model (the
// warning, a disabled picker, a drop that opens the models view), with one
// installed from the harness's loopback catalog (the picker's two files reach
// intake), the welcome section with its keyboard drawing, and statistics and
// the recent list from seeded recordings. English behaviour, German texts.

import { writeFileSync } from "node:fs";
import path from "node:path";
import { check, openPages, settled, startHarness, text, until, visible } from "./driver.mjs";
import { calls, checkedShots, command, daysAgo, seed, TZ } from "./libraryKit.mjs";
import { installReady, publishFixtures } from "./modelsKit.mjs";

async function start(browser, harnessPath, language, settings = { onboardingDone: true }) {
  const h = await startHarness(harnessPath, language, { settings, env: { TZ } });
  const dialogs = { open: [], answers: [] };
  const p = await openPages(browser, h, {
    pill: false,
    context: { timezoneId: TZ },
    shellAnswers: {
      "dialog.open": (args) => {
        dialogs.open.push(args);
        return dialogs.answers.shift() ?? null;
      },
    },
  });
  check(await visible(p.main.locator('[data-view="overview"]'), 30000), `[${language}] the overview shows`);
  return { h, p, main: p.main, dialogs };
}

const dropFiles = (main, paths) =>
  main.evaluate((list) => window.__dovarHost.__emit("dovar://drag-drop", { type: "drop", paths: list, x: 10, y: 10 }), paths);

async function behaviour({ browser, harnessPath, artifacts }) {
  const tag = "[en]";
  const { h, p, main, dialogs } = await start(browser, harnessPath, "en");
  try {
    // ---- no recognition model ----
    const missing = main.getByText(text("en", "overview.models_missing_title"));
    check(await visible(missing, 15000), `${tag} the missing-model notice shows`);
    const pick = main.getByRole("button", { name: text("en", "overview.pick_file") });
    check(await pick.isDisabled(), `${tag} the pick button is disabled without a model`);
    const check0 = await command(h, "startup_check", {});
    if (check0.accessibility === false) {
      const notice = main.locator(".kit-notice", { hasText: text("en", "overview.accessibility_title") });
      check(await visible(notice, 5000), `${tag} the insertion notice shows`);
      check((await notice.locator("button").count()) === 0, `${tag} the insertion notice has no button on Linux`);
    } else {
      check(true, `${tag} accessibility is granted here: no insertion notice`);
    }
    await checkedShots(main, artifacts, "overview-welcome-en", tag);
    let from = (await h.dispatched()).length;
    await dropFiles(main, ["/tmp/nothing.wav"]);
    check(await visible(main.locator('[data-view="models"]'), 10000), `${tag} a drop without a model opens the models view`);
    check((await calls(h, "intake_submit", from)).length === 0, `${tag} the drop submits nothing`);

    // ---- a model installed from the loopback catalog ----
    await publishFixtures(h);
    check(await installReady(h), `${tag} the installed models make recognition ready`);
    await h.emit("main", "navigate", "overview");
    check(await visible(main.locator('[data-view="overview"]'), 10000), `${tag} back on the overview`);
    check(await until(async () => !(await pick.isDisabled()), 15000), `${tag} the pick button is enabled with a model`);
    check((await missing.count()) === 0, `${tag} the missing-model notice is gone`);
    const a = path.join(h.home, "first.wav");
    const b = path.join(h.home, "second.mp3");
    writeFileSync(a, "RIFF");
    writeFileSync(b, "ID3");
    dialogs.answers.push([a, b]);
    from = (await h.dispatched()).length;
    await pick.click();
    const submitted = await until(async () => (await calls(h, "intake_submit", from))[0] ?? null, 10000);
    check(submitted && JSON.stringify(submitted[2].paths) === JSON.stringify([a, b]), `${tag} the picked files reach intake_submit: ${JSON.stringify(submitted?.[2])}`);
    const filter = dialogs.open[0]?.filters?.[0];
    check(dialogs.open[0]?.multiple === true && filter?.name === text("en", "overview.audio_files") && filter?.extensions?.length === 16, `${tag} the dialog's filter holds the 16 extensions`);
    check(await until(async () => (await calls(h, "log_ui", from)).some(([, , x]) => x.action === "file.pick"), 5000), `${tag} the picker logs "file.pick"`);

    // ---- no recordings: the welcome section ----
    const hero = main.locator(".welcome-hero");
    check(await visible(hero, 10000), `${tag} no recording: the welcome section`);
    const lit = await main.locator(".keyboard-art rect").evaluateAll((els) => els.map((e) => e.classList.contains("keyboard-key-lit")));
    check(lit.length > 0 && lit.at(-1) === true && lit.filter(Boolean).length === 1, `${tag} the drawing lights the bottom row's last key`);
    check((await hero.locator(".kit-key").allInnerTexts()).join("+") === "Right Ctrl", `${tag} the key cap reads "Right Ctrl"`);

    // ---- recordings: statistics, the not-inserted notice, five recent rows ----
    const words = "eins zwei drei vier fünf sechs sieben acht neun zehn";
    await seed(h, { title: "Older not inserted", recordedMs: daysAgo(3), text: words, notInserted: true });
    for (let i = 0; i < 4; i++) {
      await seed(h, { title: `Dictation ${i}`, recordedMs: daysAgo(2) + i * 1000, text: words, inserted: true, targetApp: i % 2 ? "Kate" : "Firefox" });
    }
    const newest = await seed(h, { title: "Newest not inserted", recordedMs: daysAgo(0), text: "Der neueste Text", notInserted: true });
    await h.emit("main", "vorgang-updated", { id: newest });
    check(await until(async () => (await main.locator(".overview-recent .recording-row").count()) === 5, 10000), `${tag} five recent rows`);
    check((await hero.count()) === 0, `${tag} the statistics replace the welcome section`);
    const stats = await command(h, "stats_overview", {});
    const total = main.locator('[data-stat="total"]');
    const want = new Intl.NumberFormat("en").format(Math.round(stats.totalWords));
    check(await until(async () => (await total.innerText()).startsWith(want), 5000), `${tag} the total card shows stats_overview's ${want}`);
    const letters = await main.locator(".app-icon-letter").allInnerTexts();
    check(JSON.stringify([...letters].sort()) === JSON.stringify(["F", "K"]), `${tag} letter icons for the applications: ${letters}`);
    const notice = main.locator(".kit-notice", { hasText: text("en", "overview.not_inserted_title") });
    check((await notice.innerText()).includes("Newest not inserted") && !(await notice.innerText()).includes("Older"), `${tag} the notice names the newest recording only`);
    from = (await h.dispatched()).length;
    await notice.getByRole("button", { name: text("en", "pill.copy") }).click();
    const copied = await until(async () => (await calls(h, "copy_text", from))[0] ?? null, 10000);
    check(copied && copied[2].text === "Der neueste Text", `${tag} Copy sends the recording's text through copy_text: ${JSON.stringify(copied?.[2])}`);
    await checkedShots(main, artifacts, "overview-stats-en", tag);
    await main.getByRole("button", { name: text("en", "overview.recent_all") }).click();
    check(await visible(main.locator('[data-view="library"]'), 10000), `${tag} "Show all" opens the library`);
  } finally {
    await p.close();
    await h.stop();
  }
}

async function german({ browser, harnessPath, artifacts }) {
  const tag = "[de]";
  const { h, p, main } = await start(browser, harnessPath, "de");
  try {
    const hero = main.locator(".welcome-hero");
    check(await visible(hero, 15000), `${tag} the welcome section`);
    check((await hero.locator(".kit-key").allInnerTexts()).join("+") === "Strg rechts", `${tag} the key cap reads "Strg rechts"`);
    check((await main.locator(".keyboard-label").textContent()) === "strg", `${tag} the lit key is labelled "strg"`);
    await checkedShots(main, artifacts, "overview-welcome-de", tag);
    for (let i = 0; i < 3; i++) await seed(h, { title: `Diktat ${i}`, recordedMs: daysAgo(i), text: "eins zwei drei vier", inserted: true, targetApp: i ? "Thunderbird" : "LibreOffice Writer" });
    await h.emit("main", "vorgang-updated", { id: "" });
    check(await until(async () => (await main.locator(".overview-recent .recording-row").count()) === 3, 10000), `${tag} the recent rows`);
    await settled(main);
    await checkedShots(main, artifacts, "overview-stats-de", tag);
  } finally {
    await p.close();
    await h.stop();
  }
}

async function otherShortcut({ browser, harnessPath }) {
  const tag = "[en]";
  const { h, p, main } = await start(browser, harnessPath, "en", { onboardingDone: true, hotkey: "Fn+Space" });
  try {
    const hero = main.locator(".welcome-hero");
    check(await visible(hero, 15000), `${tag} Fn+Space: the welcome section`);
    check((await hero.locator(".keyboard-art").count()) === 0, `${tag} Fn+Space shows no keyboard drawing`);
  } finally {
    await p.close();
    await h.stop();
  }
}

export const parts = { behaviour, de: german, shortcut: otherShortcut };

export async function run(ctx) {
  await Promise.all(Object.values(parts).map((part) => part(ctx)));
}
