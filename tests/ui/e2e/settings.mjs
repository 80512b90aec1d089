// The settings page against the real core: the search (and the microphone
// test it ends), shortcut capture and its rejections, the scripted microphone
// with its real levels, the cloud card while signed out, and the general
// cards through their real commands.

import { execFileSync } from "node:child_process";
import path from "node:path";
import { check, openPages, settled, startHarness, text, until, visible } from "./driver.mjs";
import { calls, checkedShots, command, TZ } from "./libraryKit.mjs";
import { FIXTURE_MODELS, publishFixtures } from "./modelsKit.mjs";

const MIC = "Scripted Test Microphone";

async function start(browser, harnessPath, language) {
  const h = await startHarness(harnessPath, language, { env: { TZ } });
  const wav = path.join(h.home, "speech.wav");
  execFileSync("espeak-ng", ["-v", language, "-w", wav, "One two three four five six seven eight nine ten. ".repeat(4)]);
  check((await h.control({ action: "scripted_microphone", wav, name: MIC })) === true, `[${language}] the scripted microphone is in place`);
  await publishFixtures(h);
  const p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ } });
  check(await visible(p.main.locator(".sidebar"), 30000), `[${language}] the frame is up`);
  await h.emit("main", "navigate", "settings");
  check(await visible(p.main.locator('[data-view="settings"]'), 15000), `[${language}] the settings view shows`);
  return { h, p, main: p.main };
}

const slot = (main, id) => main.locator(`.settings-slot[data-card="${id}"]`);

// A wrong password while turning the lock on says that the lock stays off, not that unlocking failed.
async function refusedLock(h, main, toggle, language) {
  const tag = `[${language}]`;
  await h.control({ action: "auth", accept: false });
  await toggle.click();
  const refused = main.locator(".kit-toast-bad", { hasText: text(language, "security.native.lock.enable_refused") });
  check(await visible(refused, 10000), `${tag} a refused password toasts "${text(language, "security.native.lock.enable_refused")}"`);
  check(!(await refused.innerText()).includes(text(language, "security.native.errors.E-LOCK-02")), `${tag} not the unlock text`);
  check(await until(async () => (await toggle.getAttribute("aria-checked")) === "false", 5000), `${tag} the switch shows off again`);
  check((await command(h, "lock_status", {})).enabled === false, `${tag} the lock stays off`);
  await refused.locator(".kit-toast-close").click();
  await h.control({ action: "auth", accept: true });
}

// A query nothing matches says so and can be cleared.
async function noMatch(main, language) {
  const tag = `[${language}]`;
  const search = main.getByRole("searchbox", { name: text(language, "settings.search") });
  await search.fill("zzqx");
  const empty = main.locator(".settings-no-match");
  check(await visible(empty, 5000), `${tag} an unmatched query shows the no-match state`);
  check((await empty.innerText()).includes(text(language, "settings.no_match", { query: "zzqx" })), `${tag} which names the query`);
  check((await main.locator(".settings-slot").count()) === 0, `${tag} and no card`);
  await empty.getByRole("button", { name: text(language, "settings.search_clear") }).click();
  check(await until(async () => (await main.locator(".settings-slot").count()) > 5, 5000), `${tag} clearing brings the cards back`);
  check((await search.inputValue()) === "", `${tag} and empties the field`);
}

async function behaviour({ browser, harnessPath, artifacts }) {
  const tag = "[en]";
  const { h, p, main } = await start(browser, harnessPath, "en");
  const t = (key, values) => text("en", key, values);
  try {
    // ---- microphone: the scripted device, its real levels, a device change ----
    const mic = slot(main, "microphone");
    const device = mic.getByRole("combobox", { name: t("settings.mic_device") });
    check(await until(async () => (await device.locator("option").allInnerTexts()).includes(MIC), 10000), `${tag} the scripted device is listed`);
    let from = (await h.dispatched()).length;
    await device.selectOption(MIC);
    const saved = await until(async () => (await calls(h, "settings_save", from))[0] ?? null, 5000);
    check(saved && saved[2].next.inputDevice === MIC, `${tag} a device change saves inputDevice`);
    check(await visible(main.locator(".kit-page-header .kit-badge", { hasText: t("settings.saved") }), 5000), `${tag} the saved badge shows`);
    await mic.getByRole("button", { name: t("mic.test") }).click();
    const started = await until(async () => (await calls(h, "mic_test_start", from))[0] ?? null, 5000);
    check(started && started[2].device === MIC, `${tag} the test starts on the chosen device`);
    const lit = await until(async () => {
      const n = await mic.locator(".kit-level-segment[class*='kit-lit-']").count();
      return n > 0 ? n : null;
    }, 10000, 50);
    check(lit !== null, `${tag} the real "mic-level" moves the meter (${lit} segments)`);
    await checkedShots(main, artifacts, "settings-en", tag);

    // ---- search: hiding the running test stops it ----
    from = (await h.dispatched()).length;
    const search = main.getByRole("searchbox", { name: t("settings.search") });
    await search.fill("security");
    check((await search.inputValue()) === "security", `${tag} the query is typed`);
    check(await until(async () => (await calls(h, "mic_test_stop", from)).length > 0, 5000), `${tag} hiding the microphone card sends mic_test_stop`);
    const shown = await main.locator(".settings-slot").evaluateAll((els) => els.map((e) => e.dataset.card));
    check(JSON.stringify(shown) === JSON.stringify(["applock", "network", "activity"]), `${tag} "security" shows app lock, network and activity: ${shown}`);
    await checkedShots(main, artifacts, "settings-search-en", tag);
    await noMatch(main, "en");

    // ---- shortcuts ----
    const talk = main.locator('.hotkey-field[data-slot="talk"]');
    from = (await h.dispatched()).length;
    await talk.getByRole("button", { name: t("settings.hotkey_change") }).click();
    check(await visible(talk.getByText(t("settings.hotkey_press")), 3000), `${tag} Change starts capturing`);
    const capture = await until(async () => (await calls(h, "hotkey_capture_start", from))[0] ?? null, 5000);
    check(capture && capture[2].action === "talk", `${tag} hotkey_capture_start for the talk slot`);
    await main.locator(".kit-page-title").click();
    check(await until(async () => (await calls(h, "hotkey_capture_cancel", from)).length === 1, 5000), `${tag} leaving the button sends hotkey_capture_cancel`);
    for (const [rejected, usedBy, want] of [
      ["in_use", "command", t("settings.hotkey_reject.in_use", { action: t("settings.hotkey_action.command") })],
      ["needs_modifier", null, t("settings.hotkey_reject.needs_modifier")],
      ["failed", null, t("settings.hotkey_reject.failed")],
    ]) {
      await h.emit("main", "hotkey-captured", { action: "talk", hotkey: null, rejected, usedBy, overlap: false });
      check(await visible(talk.locator(".hotkey-error", { hasText: want }), 5000), `${tag} "${rejected}" reads "${want}"`);
    }
    check((await talk.locator(".hotkey-field-value-error").count()) === 1, `${tag} an error rings the combination`);
    check((await main.locator('.hotkey-field[data-slot="talk"] .hotkey-clear, .hotkey-field[data-slot="command"] .hotkey-clear').count()) === 0, `${tag} talk and command have no clear button`);
    const handsFree = main.locator('.hotkey-field[data-slot="hands-free"]');
    check((await command(h, "app_info", {})).settings.handsFreeHotkey, `${tag} a hands-free shortcut is set`);
    await handsFree.getByRole("button", { name: t("settings.hotkey_clear") }).click();
    check(await visible(handsFree.getByText(t("settings.hotkey_none")), 10000), `${tag} the real hotkey_clear_hands_free clears the field`);
    check(!(await command(h, "app_info", {})).settings.handsFreeHotkey, `${tag} the stored hands-free shortcut is gone`);

    // ---- the cloud card while signed out ----
    from = (await h.dispatched()).length;
    await main.locator('.mode-card[data-mode="online"]').click();
    check(await visible(main.locator("dialog[open]", { hasText: t("login.body") }), 5000), `${tag} the cloud card opens sign-in`);
    check(await until(async () => (await calls(h, "log_ui", from)).some(([, , a]) => a.action === "login.open"), 5000), `${tag} and logs "login.open"`);
    await main.keyboard.press("Escape");
    check(await until(async () => (await main.locator("dialog[open]", { hasText: t("login.body") }).count()) === 0, 5000), `${tag} Escape closes it`);

    // ---- preferences, placement, the bar, strict offline ----
    const before = (await command(h, "app_info", {})).settings;
    await main.getByRole("switch", { name: t("preferences.guillemets") }).click();
    check(await until(async () => (await command(h, "app_info", {})).settings.preferences.guillemets === !before.preferences.guillemets, 5000), `${tag} a preference goes through preferences_save`);
    await slot(main, "actionbar").getByRole("combobox", { name: t("settings.pill") }).selectOption("top-left");
    check(await until(async () => (await command(h, "app_info", {})).settings.pillAnchor === "top-left", 5000), `${tag} the pill anchor is saved`);
    await main.getByRole("switch", { name: t("actionbar.always") }).click();
    check(await until(async () => (await command(h, "app_info", {})).settings.barAlwaysVisible === !before.barAlwaysVisible, 5000), `${tag} the bar switch goes through bar_always_visible_set`);
    await main.getByRole("switch", { name: t("ask.settings.label") }).click();
    check(await until(async () => (await command(h, "app_info", {})).settings.strictOffline === true, 5000), `${tag} strict offline is saved`);
    check(await visible(main.getByText(t("ask.settings.on")), 5000), `${tag} the network card says it is on`);
    const log = JSON.stringify(await command(h, "diagnostics_view", {}));
    check(log.includes("net.strict_on"), `${tag} "net.strict_on" reaches the diagnostics log`);

    // ---- about, licences, uninstall ----
    check((await slot(main, "about").innerText()).includes("0.3.2"), `${tag} About shows 0.3.2`);
    await main.locator(".licences-summary").click();
    const models = main.locator('.licences-list[data-list="models"]');
    const want = [...new Set(FIXTURE_MODELS.map((m) => m.attribution))];
    check(await until(async () => JSON.stringify(await models.locator("li").allInnerTexts()) === JSON.stringify(want), 10000), `${tag} Licences lists the fixture attributions`);
    check((await main.locator('.licences-list[data-list="software"] li').count()) > 20, `${tag} and the libraries`);
    await slot(main, "uninstall").getByRole("button", { name: t("security.uninstall.button") }).click();
    const uninstall = main.locator("dialog[open]", { hasText: t("security.uninstall.title") });
    check(await visible(uninstall, 10000), `${tag} Uninstall opens its dialog`);
    await main.keyboard.press("Escape");
    await until(async () => (await uninstall.count()) === 0, 5000);

    // ---- app lock: on, then "Lock now" shows the lock screen ----
    const lock = slot(main, "applock");
    const toggle = lock.getByRole("switch", { name: t("security.lock.toggle") });
    check(await visible(toggle, 5000), `${tag} the app-lock card shows`);
    await refusedLock(h, main, toggle, "en");
    await toggle.click();
    check(await until(async () => (await command(h, "lock_status", {})).enabled === true, 5000), `${tag} lock_configure turns the lock on`);
    await h.control({ action: "auth", accept: false });
    await lock.getByRole("button", { name: t("security.lock.now") }).click();
    check(await visible(main.getByRole("dialog", { name: t("security.lock.title") }), 10000), `${tag} "Lock now" shows the lock screen`);
  } finally {
    await p.close();
    await h.stop();
  }
}

async function german({ browser, harnessPath, artifacts }) {
  const tag = "[de]";
  const { h, p, main } = await start(browser, harnessPath, "de");
  try {
    check(await visible(main.locator('.hotkey-field[data-slot="talk"] .kit-key'), 10000), `${tag} the shortcuts show`);
    check((await main.locator('.hotkey-field[data-slot="talk"] .kit-key').allInnerTexts()).join("+") === "Strg rechts", `${tag} the talk shortcut reads "Strg rechts"`);
    await checkedShots(main, artifacts, "settings-de", tag);
    await main.getByRole("searchbox", { name: text("de", "settings.search") }).fill("mikrofon");
    await settled(main);
    const shown = await main.locator(".settings-slot").evaluateAll((els) => els.map((e) => e.dataset.card));
    check(shown.includes("microphone"), `${tag} the German keywords find the microphone card: ${shown}`);
    await checkedShots(main, artifacts, "settings-search-de", tag);
    await noMatch(main, "de");
    await refusedLock(h, main, slot(main, "applock").getByRole("switch", { name: text("de", "security.lock.toggle") }), "de");
  } finally {
    await p.close();
    await h.stop();
  }
}

// One CTest entry per language: behaviour in English, the German texts and screenshots.
export const parts = { en: behaviour, de: german };

export async function run(ctx) {
  await Promise.all([behaviour(ctx), german(ctx)]);
}
