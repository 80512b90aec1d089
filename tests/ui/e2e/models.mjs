// The models view against the real core and the harness's loopback catalog:
// spoken languages, the card menu at the pointer and under its button, the
// removal dialog and the real removal, a red-fit card, a throttled download
// cancelled, and a folder import of a file the catalog knows.

import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { check, openPages, settled, startHarness, text, until, visible } from "./driver.mjs";
import { calls, checkedShots, command, TZ } from "./libraryKit.mjs";
import { FIXTURE_MODELS, installReady, publishFixtures } from "./modelsKit.mjs";

const IMPORT_SIZE = 3 * 1024 * 1024;
const CATALOG = [
  { ...FIXTURE_MODELS[0], languages: ["de", "en", "fr", "es", "it", "nl"], languageQuality: { de: 3, en: 3, fr: 2, es: 2, it: 1, nl: 1 } },
  FIXTURE_MODELS[1],
  // Long enough to outlast the screenshots on a loaded machine before it is cancelled.
  { ...FIXTURE_MODELS[2], sizeBytes: 16 * 1024 * 1024 },
  { id: "e2e-huge", name: "Huge Recogniser", task: "asr", quality: 3, minRamGb: 4096, sizeBytes: 65536, reference: { rtf: 0.01 }, license: "MIT", attribution: "Huge by Test Lab" },
  { id: "e2e-embed", name: "Test Meaning", task: "embed", sizeBytes: IMPORT_SIZE, license: "MIT", attribution: "Embedding by Test Lab" },
];

// The bytes the harness serves for a model of this size.
function servedBytes(size) {
  const out = Buffer.alloc(size);
  for (let i = 0; i < size; i++) out[i] = ((i * 131) >> 3) & 0xff;
  return out;
}

const card = (main, id) => main.locator(`.model-card[data-model-id="${id}"]`);

async function behaviour({ browser, harnessPath, artifacts }) {
  const tag = "[en]";
  const h = await startHarness(harnessPath, "en", { env: { TZ } });
  // The writer's file halts halfway: its download is cancelled while under way.
  await publishFixtures(h, CATALOG.map((m) => (m.id === "e2e-llm" ? { ...m, holdAt: 0.5 } : m)));
  await command(h, "languages_set", { languages: ["en"] });
  const dialogs = { answers: [] };
  const p = await openPages(browser, h, {
    pill: false,
    context: { timezoneId: TZ },
    shellAnswers: {
      "dialog.open": () => dialogs.answers.shift() ?? null,
    },
  });
  const main = p.main;
  const t = (key, values) => text("en", key, values);
  try {
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    await h.emit("main", "navigate", "models");
    check(await visible(main.locator(".language-chips"), 15000), `${tag} the languages card shows`);

    // ---- languages ----
    const removeButtons = main.getByRole("button", { name: t("models2.language_remove") });
    check((await removeButtons.count()) === 1 && (await removeButtons.first().isDisabled()), `${tag} one spoken language cannot be removed`);
    let from = (await h.dispatched()).length;
    await main.locator(".language-add").click();
    const search = main.locator(".language-search-input");
    await search.fill("fr");
    check((await search.inputValue()) === "fr", `${tag} the query is typed`);
    await search.press("Enter");
    const byCode = await until(async () => (await calls(h, "languages_set", from))[0] ?? null, 5000);
    check(byCode && JSON.stringify(byCode[2].languages) === JSON.stringify(["en", "fr"]), `${tag} Enter adds the code's language: ${JSON.stringify(byCode?.[2])}`);
    // The next language adds to the list the answer holds.
    await settled(main);
    from = (await h.dispatched()).length;
    await search.fill("erma");
    const suggestion = main.locator(".language-suggestion", { hasText: "German" });
    check(await visible(suggestion, 5000), `${tag} a part of the name finds German`);
    await suggestion.click();
    const byName = await until(async () => (await calls(h, "languages_set", from))[0] ?? null, 5000);
    check(byName && JSON.stringify(byName[2].languages) === JSON.stringify(["en", "fr", "de"]), `${tag} a clicked suggestion adds it: ${JSON.stringify(byName?.[2])}`);
    check(await until(async () => (await main.locator(".language-chip[data-code]").count()) === 3, 5000), `${tag} three chips`);
    check(!(await removeButtons.first().isDisabled()), `${tag} with three languages each can be removed`);
    await search.press("Escape");
    from = (await h.dispatched()).length;
    await main.getByRole("radio", { name: t("models2.view_all") }).click();
    check(await until(async () => (await calls(h, "log_ui", from)).some(([, , a]) => a.action === "models.view"), 5000), `${tag} the view mode logs "models.view"`);
    check(await visible(main.locator('[data-task="asr"]'), 5000), `${tag} all models: the task sections`);

    // ---- red fit ----
    const huge = card(main, "e2e-huge");
    check(await huge.getByRole("button", { name: /Load/ }).isDisabled(), `${tag} a red-fit card cannot load`);
    check(!(await main.locator(".models-recommendation").getByRole("button", { name: t("models2.install") }).isDisabled()), `${tag} the recommendation can still be installed`);

    // ---- card menu: at the pointer and under the button ----
    from = (await h.dispatched()).length;
    const box = await huge.boundingBox();
    await main.mouse.click(box.x + 40, box.y + 30, { button: "right" });
    const menu = main.locator(".model-menu");
    check(await visible(menu, 5000), `${tag} a right click opens the menu`);
    const at = await menu.evaluate((m) => [parseFloat(m.style.left), parseFloat(m.style.top)]);
    check(Math.abs(at[0] - (box.x + 40)) < 1.5 && Math.abs(at[1] - (box.y + 30)) < 1.5, `${tag} at the pointer: ${at}`);
    check(JSON.stringify(await menu.getByRole("menuitem").allInnerTexts()) === JSON.stringify([t("models2.menu_details")]), `${tag} a model not installed offers only the details`);
    check(await until(async () => (await calls(h, "log_ui", from)).some(([, , a]) => a.action === "model.menu"), 5000), `${tag} opening logs "model.menu"`);
    await main.keyboard.press("Escape");
    check(await until(async () => (await menu.count()) === 0, 3000), `${tag} Escape closes the menu`);
    const more = huge.getByRole("button", { name: t("models2.menu_label") });
    const mb = await more.boundingBox();
    await more.click();
    const under = await menu.evaluate((m) => [parseFloat(m.style.left), parseFloat(m.style.top)]);
    check(Math.abs(under[0] - Math.max(8, mb.x + mb.width - 200)) < 1.5 && Math.abs(under[1] - (mb.y + mb.height + 4)) < 1.5, `${tag} under the button: ${under}`);
    await menu.getByRole("menuitem", { name: t("models2.menu_details") }).click();
    const details = main.locator("dialog[open]", { hasText: t("models2.detail_source") });
    check(await visible(details, 5000) && (await details.innerText()).includes("Huge by Test Lab"), `${tag} the details dialog lists the source`);
    await details.getByRole("button", { name: t("common.close") }).click();

    // ---- removal ----
    check(await installReady(h), `${tag} recognition installed`);
    const asr = card(main, "e2e-asr");
    check(await until(async () => (await asr.locator(".model-card-status").innerText()) === t("models.installed_active"), 15000), `${tag} the recogniser is installed and in use`);
    await asr.click({ button: "right", position: { x: 30, y: 20 } });
    await menu.getByRole("menuitem", { name: t("models2.menu_remove") }).click();
    const removeDialog = main.locator("dialog[open]", { hasText: t("models2.remove_run") });
    check(await visible(removeDialog, 5000), `${tag} the remove dialog opens`);
    check((await removeDialog.locator(".model-remove-text").innerText()) === t("models2.remove_asr_active"), `${tag} an active recogniser: recording stops`);
    check(await main.evaluate(() => document.activeElement?.textContent) === t("common.cancel"), `${tag} Cancel holds the focus`);
    await checkedShots(main, artifacts, "models-all-en", tag);
    await removeDialog.locator(".kit-button-danger").click();
    check(await until(async () => (await asr.locator(".model-card-status").innerText()) === t("models.not_installed"), 10000), `${tag} the real model_remove leaves the card not installed`);

    // ---- a throttled download cancelled ----
    const llm = card(main, "e2e-llm");
    await llm.getByRole("button", { name: /Load/ }).click();
    check(await visible(llm.locator(".model-card-progress"), 10000), `${tag} the download shows its progress`);
    await checkedShots(main, artifacts, "models-download-en", tag);
    from = (await h.dispatched()).length;
    await llm.locator(".model-card-cancel").click();
    check(await until(async () => (await llm.locator(".model-card-progress").count()) === 0, 10000), `${tag} the card leaves progress once the download ended`);
    const since = (await h.dispatched(from)).map(([, n]) => n).filter((n) => !["models_overview", "models_languages", "startup_check", "app_info", "downloads_list"].includes(n));
    check(since[0] === "model_cancel" && since.filter((n) => n === "model_cancel").length === 1, `${tag} Cancel dispatches model_cancel alone: ${since}`);

    // ---- import from a folder ----
    const folder = path.join(h.home, "import");
    mkdirSync(folder, { recursive: true });
    writeFileSync(path.join(folder, "meaning.gguf"), servedBytes(IMPORT_SIZE));
    dialogs.answers.push(folder);
    const embed = card(main, "e2e-embed");
    await embed.evaluate((el) => {
      window.__barSeen = false;
      new MutationObserver(() => {
        if (el.querySelector(".model-card-progress")) window.__barSeen = true;
      }).observe(el, { childList: true, subtree: true });
    });
    await main.locator(".kit-disclosure-toggle", { hasText: t("models.details") }).click();
    from = (await h.dispatched()).length;
    await main.getByRole("button", { name: t("models.import") }).click();
    const imported = await until(async () => (await calls(h, "models_import", from))[0] ?? null, 10000);
    check(imported && imported[2].dir === folder, `${tag} the chosen folder goes to models_import`);
    check(await until(async () => (await embed.locator(".model-card-status").innerText()) === t("models.installed") || (await embed.locator(".model-card-status").innerText()) === t("models.installed_active"), 20000), `${tag} the imported model is installed`);
    // A fast import can end between two paints; then one progress event of an import shows the bar.
    if (!(await main.evaluate(() => window.__barSeen))) {
      await h.emit("main", "model-progress", { id: "e2e-embed", phase: "import", received: 1, total: 2 });
      await until(() => main.evaluate(() => window.__barSeen), 5000);
      await h.emit("main", "model-progress", { id: "e2e-embed", phase: "done", received: 2, total: 2 });
    }
    check(await main.evaluate(() => window.__barSeen), `${tag} the import's bar was seen`);
  } finally {
    await p.close();
    await h.stop();
  }
}

async function german({ browser, harnessPath, artifacts }) {
  const tag = "[de]";
  const h = await startHarness(harnessPath, "de", { env: { TZ } });
  // A download that halts halfway, so it outlasts the screenshots of a loaded machine.
  await publishFixtures(h, CATALOG.map((m) => (m.id === "e2e-llm" ? { ...m, holdAt: 0.5 } : m)));
  const p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ } });
  const main = p.main;
  try {
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    await h.emit("main", "navigate", "models");
    check(await visible(main.locator(".language-row"), 15000), `${tag} the language rows show`);
    await command(h, "model_install", { id: "e2e-llm" });
    check(await visible(main.locator(".language-recommendation-state", { hasText: text("de", "models2.loading") }), 10000), `${tag} a loading recommendation`);
    await checkedShots(main, artifacts, "models-languages-de", tag);
    await main.getByRole("radio", { name: text("de", "models2.view_all") }).click();
    check(await visible(card(main, "e2e-llm").locator(".model-card-progress"), 10000), `${tag} the card's progress`);
    await checkedShots(main, artifacts, "models-download-de", tag);
    await settled(main);
  } finally {
    await p.close();
    await h.stop();
  }
}

export const parts = { behaviour, de: german };

export async function run(ctx) {
  await Promise.all(Object.values(parts).map((part) => part(ctx)));
}
