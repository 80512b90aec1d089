// A new user's way to working models against the real core and the harness's
// loopback catalog: an install whose host is a closed port and one cut at
// 90 % show their failure on the card with Retry (and no "started" toast);
// the first-run guide left without recognition, its warning in the frame gone
// once a model is installed later; a folder import that lists each file it
// left and why; and a second recogniser chosen for the role, with the frame's
// warning following.

import { mkdirSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { check, openPages, startHarness, text, until, visible } from "./driver.mjs";
import { calls, command, TZ } from "./libraryKit.mjs";
import { FIXTURE_MODELS, publishFixtures, startupCheck } from "./modelsKit.mjs";

const [ASR, VAD, LLM] = FIXTURE_MODELS;
const card = (main, id) => main.locator(`.model-card[data-model-id="${id}"]`);
const statusLine = (main) => main.locator(".status-line-text").first();

// Every success toast the page shows from now on, by its text.
async function recordOkToasts(main) {
  await main.evaluate(() => {
    window.__okToasts = [];
    new MutationObserver(() => {
      for (const el of document.querySelectorAll(".kit-toast-ok")) {
        if (!window.__okToasts.includes(el.textContent)) window.__okToasts.push(el.textContent);
      }
    }).observe(document.body, { childList: true, subtree: true });
  });
}

// The frame's toasts lie over the lower cards.
async function closeToasts(main) {
  for (const close of await main.locator(".kit-toast-close").all()) await close.click().catch(() => {});
}

// Every text that ever reads as a size of zero GB ("0 GB", "(0 GB)"), from now on.
async function watchZeroSizes(main) {
  await main.evaluate(() => {
    window.__zeroSizes = [];
    const look = () => {
      const found = document.body.innerText.match(/(^|[^\d.,<] ?)0 GB/g);
      if (found) for (const f of found) if (!window.__zeroSizes.includes(f)) window.__zeroSizes.push(f);
    };
    look();
    new MutationObserver(look).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
}

async function openAllModels(h, main, language) {
  await h.emit("main", "navigate", "models");
  const all = main.getByRole("radio", { name: text(language, "models2.view_all") });
  check(await visible(all, 15000), `[${language}] the models view shows`);
  await all.click();
}

async function failure({ browser, harnessPath }, language = "en") {
  const tag = `[${language}]`;
  const t = (key, values) => text(language, key, values);
  const h = await startHarness(harnessPath, language, { env: { TZ } });
  await publishFixtures(h, [
    ASR,
    VAD,
    { id: "e2e-far", name: "Far Recogniser", task: "asr", sizeBytes: 65536, unreachable: true, license: "MIT", attribution: "Far by Test Lab" },
    { ...LLM, sizeBytes: 1 << 20, failAt: 0.9 },
  ]);
  const p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ } });
  const main = p.main;
  try {
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    await watchZeroSizes(main);
    await openAllModels(h, main, language);
    await recordOkToasts(main);

    // The host does not answer: the card says so, with the core's reason, as it happens.
    const far = card(main, "e2e-far");
    let from = (await h.dispatched()).length;
    const clicked = Date.now();
    await far.getByRole("button", { name: /GB/ }).click();
    const failed = far.locator(".model-card-failure");
    check(await visible(failed, 20000), `${tag} the unreachable host's failure shows on the card`);
    check((await calls(h, "model_install", from)).length === 1, `${tag} through model_install`);
    const reason = await failed.locator(".model-card-failure-reason").innerText();
    check(reason.includes("(E-MODEL-03)") && reason.includes("network"), `${tag} the reason is the core's: ${reason}`);
    check((await failed.innerText()).includes(t("models2.failed_title")), `${tag} titled "${t("models2.failed_title")}"`);
    check(Date.now() - clicked < 20000, `${tag} within the installer's own time (${Date.now() - clicked} ms)`);
    const above = main.locator('.models-failure[data-model-id="e2e-far"]');
    check(await visible(above, 2000), `${tag} and above the cards`);
    check((await above.innerText()).includes("Far Recogniser"), `${tag} naming the model`);
    check((await far.locator(".model-card-status").innerText()) === t("models.not_installed"), `${tag} the card stays not installed`);

    // Retry tries again and fails again the same way.
    await closeToasts(main);
    from = (await h.dispatched()).length;
    await failed.getByRole("button", { name: t("models2.retry") }).click();
    check(await until(async () => (await calls(h, "model_install", from)).length === 1, 5000), `${tag} Retry sends model_install`);
    check(await visible(far.locator(".model-card-failure"), 20000), `${tag} and the failure is back`);

    // A transfer cut after 90 %: the failure, the bytes kept, and Retry finishes from there.
    const late = card(main, LLM.id);
    await closeToasts(main);
    await late.getByRole("button", { name: /GB/ }).click();
    check(await visible(late.locator(".model-card-failure"), 30000), `${tag} a download cut at 90 % shows its failure: ${await late.locator(".model-card-failure-reason").innerText().catch(() => "")}`);
    const part = path.join(h.dataFolder, "modelle", LLM.id, "download.part");
    const kept = (() => { try { return statSync(part).size; } catch { return 0; } })();
    check(kept >= 0.9 * (1 << 20) - 1, `${tag} the 90 % stay on disk (${kept} bytes)`);
    await closeToasts(main);
    await late.locator(".model-card-failure").getByRole("button", { name: t("models2.retry") }).click();
    check(await until(async () => (await late.locator(".model-card-status").innerText()) === t("models.installed") ||
      (await late.locator(".model-card-status").innerText()) === t("models.installed_active"), 30000), `${tag} Retry resumes and installs it`);
    check((await late.locator(".model-card-failure").count()) === 0, `${tag} and the failure is gone`);

    check(JSON.stringify(await main.evaluate(() => window.__zeroSizes)) === "[]", `${tag} no size read "0 GB" at any paint: ${await main.evaluate(() => JSON.stringify(window.__zeroSizes))}`);

    // The frame's error toast of a failed download ends with the view it came in.
    await closeToasts(main);
    await far.locator(".model-card-failure").getByRole("button", { name: t("models2.retry") }).click();
    const bad = main.locator(".kit-toast-bad");
    check(await until(async () => (await bad.count()) > 0, 20000), `${tag} the failure also toasts in the frame`);
    await main.locator(".sidebar").getByRole("button", { name: t("nav.overview") }).click();
    check(await visible(main.locator('[data-view="overview"]'), 5000), `${tag} the overview opens`);
    check(await until(async () => (await bad.count()) === 0, 5000), `${tag} and the error toast does not follow it there`);

    const oks = await main.evaluate(() => window.__okToasts);
    check(!oks.some((x) => x.includes(t("models.download_started"))), `${tag} no "${t("models.download_started")}" toast: ${JSON.stringify(oks)}`);
  } finally {
    await p.close();
    await h.stop();
  }
}

async function skip({ browser, harnessPath }) {
  const tag = "[en]";
  const t = (key, values) => text("en", key, values);
  const h = await startHarness(harnessPath, "en", { settings: { onboardingDone: false }, env: { TZ } });
  // The recommended recogniser cannot be reached: the guide has to be left without it.
  await publishFixtures(h, [{ ...ASR, unreachable: true }, VAD, LLM]);
  const p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ } });
  const main = p.main;
  const next = main.getByRole("button", { name: t("onboarding.next"), exact: true });
  try {
    check(await visible(main.locator('[data-view="onboarding"]'), 30000), `${tag} the guide starts`);
    await next.click();
    await next.click();
    check(await visible(main.locator('[data-step="models"] [data-view="models"]'), 10000), `${tag} the models step`);
    // The failed recommended download shows in the guide too.
    check(await visible(main.locator(`.models-failure[data-model-id="${ASR.id}"]`), 30000), `${tag} the recogniser's failure shows in the guide`);
    const note = main.locator(".onboarding-skip-note");
    check((await note.innerText()).includes(t("onboarding.models_skip_note")), `${tag} the guide says plainly what is missing`);
    await main.getByRole("button", { name: t("onboarding.models_skip") }).click();
    check(await visible(main.locator('[data-step="hotkey"]'), 5000), `${tag} it can be left without recognition`);
    await main.getByRole("button", { name: t("onboarding.finish") }).click();
    check(await visible(main.locator(".sidebar"), 15000), `${tag} the frame appears`);
    check((await command(h, "app_info", {})).settings.onboardingDone === true, `${tag} the guide is done for good`);
    check(await until(async () => (await statusLine(main).innerText()) === t("status.model_missing"), 10000), `${tag} the frame says the model is missing`);
    check(await visible(main.getByText(t("overview.models_missing_title")), 5000), `${tag} and so does the overview`);

    // Installed later, here without a restart: the warnings go.
    await publishFixtures(h, [ASR, VAD, LLM]);
    await command(h, "model_install", { id: ASR.id });
    await command(h, "model_install", { id: VAD.id });
    check(await until(async () => (await startupCheck(h))?.localReady === true, 60000, 250), `${tag} the later install makes recognition ready`);
    check(await until(async () => (await statusLine(main).innerText()) !== t("status.model_missing"), 10000), `${tag} the frame's warning goes`);
    check(await until(async () => (await main.getByText(t("overview.models_missing_title")).count()) === 0, 5000), `${tag} and the overview's`);
  } finally {
    await p.close();
    await h.stop();
  }
}

const IMPORT_SIZE = 3 * 1024 * 1024;

async function importFolder({ browser, harnessPath }, language = "en") {
  const tag = `[${language}]`;
  const t = (key, values) => text(language, key, values);
  const h = await startHarness(harnessPath, language, { env: { TZ } });
  await publishFixtures(h, [ASR, VAD, { id: "e2e-embed", name: "Test Meaning", task: "embed", sizeBytes: IMPORT_SIZE, license: "MIT", attribution: "Embedding by Test Lab" }]);
  const folder = path.join(h.home, "downloads");
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, "notes.txt"), "not a model");
  // The embedding model's size, other bytes.
  writeFileSync(path.join(folder, "meaning.gguf"), Buffer.alloc(IMPORT_SIZE, 7));
  // The recogniser's download name, cut short.
  writeFileSync(path.join(folder, `${ASR.id}.bin`), Buffer.alloc(1000, 1));
  const p = await openPages(browser, h, {
    pill: false,
    context: { timezoneId: TZ },
    shellAnswers: {
      "dialog.open": () => folder,
    },
  });
  const main = p.main;
  try {
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    await openAllModels(h, main, language);
    await main.locator(".kit-disclosure-toggle", { hasText: t("models.details") }).click();
    await main.getByRole("button", { name: t("models.import") }).click();
    const result = main.locator(".models-import-result");
    check(await visible(result, 20000), `${tag} the import says what it found`);
    check((await result.locator(".models-import-summary").innerText()) === t("models2.import_none"), `${tag} that nothing was taken`);
    const rows = await result.locator(".models-import-skipped li").evaluateAll((els) =>
      Object.fromEntries(els.map((e) => [e.dataset.file, [e.dataset.reason, e.textContent]])),
    );
    const bytes = (n) => t("models2.import_bytes", { size: n.toLocaleString(language === "de" ? "de-DE" : "en-US") });
    const want = {
      "notes.txt": ["unknown", t("models2.import_skip.unknown")],
      "meaning.gguf": ["digest", t("models2.import_skip.digest", { model: "Test Meaning" })],
      [`${ASR.id}.bin`]: ["size", t("models2.import_skip.size", { model: ASR.name, size: bytes(1000), expected: bytes(ASR.sizeBytes) })],
    };
    for (const [file, [reason, why]] of Object.entries(want)) {
      const got = rows[file];
      check(got && got[0] === reason && got[1].includes(why), `${tag} ${file}: ${reason} — ${JSON.stringify(got)}`);
    }
    check(Object.keys(rows).length === 3, `${tag} every file is listed once: ${Object.keys(rows)}`);
    check((await card(main, "e2e-embed").locator(".model-card-status").innerText()) === t("models.not_installed"), `${tag} the mismatching file installed nothing`);
  } finally {
    await p.close();
    await h.stop();
  }
}

async function choose({ browser, harnessPath }) {
  const tag = "[en]";
  const t = (key, values) => text("en", key, values);
  const h = await startHarness(harnessPath, "en", { env: { TZ } });
  const SECOND = { id: "e2e-asr-two", name: "Second Recogniser", task: "asr", quality: 2, reference: { rtf: 0.05 }, sizeBytes: 65536, license: "MIT", attribution: "Second by Test Lab" };
  await publishFixtures(h, [ASR, VAD, SECOND]);
  const p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ } });
  const main = p.main;
  try {
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    // Only the second recogniser is there: the role still names the default one.
    await command(h, "model_install", { id: SECOND.id });
    await command(h, "model_install", { id: VAD.id });
    const installed = async (id) => (await command(h, "models_overview", {})).models.find((m) => m.model.id === id)?.installed === true;
    check(await until(async () => (await installed(SECOND.id)) && (await installed(VAD.id)), 60000, 250), `${tag} the second recogniser and the detector are installed`);
    await openAllModels(h, main, "en");
    check(await until(async () => (await statusLine(main).innerText()) === t("status.model_missing"), 10000), `${tag} the frame says the model is missing`);

    const second = card(main, SECOND.id);
    check(await until(async () => (await second.locator(".model-card-status").innerText()) === t("models.installed"), 10000), `${tag} installed, not in use`);
    await second.click({ button: "right", position: { x: 30, y: 20 } });
    const menu = main.locator(".model-menu");
    check(await visible(menu, 5000), `${tag} the card menu opens`);
    const items = await menu.getByRole("menuitem").allInnerTexts();
    check(items.includes(t("models2.use_for.asr")), `${tag} it offers "${t("models2.use_for.asr")}": ${items}`);
    const from = (await h.dispatched()).length;
    await menu.getByRole("menuitem", { name: t("models2.use_for.asr") }).click();
    const activated = await until(async () => (await calls(h, "model_activate", from))[0] ?? null, 5000);
    check(activated && activated[2].role === "asr" && activated[2].id === SECOND.id, `${tag} through model_activate: ${JSON.stringify(activated?.[2])}`);
    check(await until(async () => (await second.locator(".model-card-status").innerText()) === t("models.installed_active"), 10000), `${tag} the card reads in use`);
    check(await until(async () => (await statusLine(main).innerText()) !== t("status.model_missing"), 10000), `${tag} the frame's warning follows`);
    check((await startupCheck(h))?.localReady === true, `${tag} recording is possible`);

    // In use: nothing more to choose; the default one, not installed, offers nothing either.
    await second.click({ button: "right", position: { x: 30, y: 20 } });
    check(!(await menu.getByRole("menuitem").allInnerTexts()).includes(t("models2.use_for.asr")), `${tag} the recogniser in use offers no "Use for"`);
    await main.keyboard.press("Escape");
    await card(main, ASR.id).click({ button: "right", position: { x: 30, y: 20 } });
    check(JSON.stringify(await menu.getByRole("menuitem").allInnerTexts()) === JSON.stringify([t("models2.menu_details")]), `${tag} a model not installed offers only the details`);
    await main.keyboard.press("Escape");
  } finally {
    await p.close();
    await h.stop();
  }
}

// The built-in catalog's names in the interface language, no size of "0 GB".
async function names({ browser, harnessPath }) {
  const GERMAN = /[äöüß]|\b(erkennen|Erkennung|Sprache|Sprach\w+|Sprecher\w*|bestimmen)\b/i;
  const ENGLISH = /\b(recognition|detection|speaker|language)\b/i;
  for (const language of ["en", "de"]) {
    const tag = `[${language}]`;
    const h = await startHarness(harnessPath, language, { env: { TZ } });
    const p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ } });
    const main = p.main;
    try {
      check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
      await watchZeroSizes(main);
      await openAllModels(h, main, language);
      const titles = main.locator(".model-card-title");
      check(await until(async () => (await titles.count()) > 6, 10000), `${tag} the catalog's cards show`);
      const shown = await titles.allInnerTexts();
      for (const id of ["speaker-diarization-pyannote3-eres2net", "whisper-tiny-lid"]) {
        const want = text(language, `models2.names.${id}`);
        check(shown.includes(want), `${tag} ${id} reads "${want}": ${JSON.stringify(shown)}`);
      }
      const other = language === "en" ? GERMAN : ENGLISH;
      const mixed = shown.filter((name) => other.test(name));
      check(mixed.length === 0, `${tag} no card title in the other language: ${JSON.stringify(mixed)}`);
      await main.locator(".kit-disclosure-toggle", { hasText: text(language, "models.details") }).click();
      const licences = await main.locator(".models-licences li").allInnerTexts();
      check(licences.length > 6 && !licences.some((l) => other.test(l.split(" · ")[0])), `${tag} nor in the details' list`);
      check(JSON.stringify(await main.evaluate(() => window.__zeroSizes)) === "[]", `${tag} no size read "0 GB": ${await main.evaluate(() => JSON.stringify(window.__zeroSizes))}`);
      if (language === "en") {
        const page = await main.locator(".main-content").innerText();
        check(!/[«»„]/.test(page), `${tag} no German quotation marks on the English page`);
      }
    } finally {
      await p.close();
      await h.stop();
    }
  }
}

// The German texts of a failure and of the import's reasons.
async function german(ctx) {
  await failure(ctx, "de");
  await importFolder(ctx, "de");
}

export const parts = { failure: (ctx) => failure(ctx, "en"), skip, import: (ctx) => importFolder(ctx, "en"), choose, names, de: german };

export async function run(ctx) {
  await Promise.all(Object.values(parts).map((part) => part(ctx)));
}
