// The feature cards against the real core: without models, voice recognition
// through its consent and switch-off dialogs, the self test's notice and its
// focus from "navigate", the search card's status line, the knowledge switch
// through its pause and delete dialogs; with the test models,
// the own voice sample from a scripted microphone, the search index and its
// embedding model, and the self test on the built sample and on a file.

import { execFileSync } from "node:child_process";
import path from "node:path";
import { check, openPages, settled, startHarness, text, until, visible } from "./driver.mjs";
import { calls, checkedShots, command, seed, TZ } from "./libraryKit.mjs";
import { writePng } from "./settings_profile.mjs";

async function behaviour({ browser, harnessPath }) {
  const tag = "[en]";
  const t = (key, values) => text("en", key, values);
  const h = await startHarness(harnessPath, "en", { env: { TZ } });
  // The activity card's list, held back while the test says so.
  let heldActivity = null;
  const hold = (name) => (name === "activity_list" ? heldActivity?.promise : undefined);
  const p = await openPages(browser, h, { pill: false, hold, context: { timezoneId: TZ } });
  const main = p.main;
  try {
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    await h.emit("main", "navigate", "settings");
    const slot = (id) => main.locator(`.settings-slot[data-card="${id}"]`);

    // ---- voices: Escape on consent leaves it off; consent stores it; off with delete ----
    const voices = slot("voices");
    const dediv = voices.getByRole("switch", { name: t("speakers.dediv.toggle") });
    check(await visible(dediv, 15000), `${tag} the voice card shows`);
    await dediv.click();
    check(await visible(main.locator("dialog[open]").getByText(t("speakers.dediv.consent_title")), 5000), `${tag} turning on asks for consent`);
    await main.keyboard.press("Escape");
    check(await until(async () => (await main.locator("dialog[open]").count()) === 0, 5000), `${tag} Escape closes the consent`);
    check((await dediv.getAttribute("aria-checked")) === "false", `${tag} and leaves the switch off`);
    await dediv.click();
    await main.locator("dialog[open]").getByRole("button", { name: t("speakers.dediv.consent_ok") }).click();
    const on = await until(async () => ((await command(h, "app_info", {})).settings.dedivRecognition === true ? true : null), 5000);
    check(on === true, `${tag} consent stores dedivRecognition true`);
    check(await visible(voices.getByText(t("speakers.dediv.sample_title")), 5000), `${tag} the sample section shows`);
    await dediv.click();
    const off = main.locator("dialog[open]");
    check(await visible(off.getByText(t("speakers.dediv.off_title")), 5000), `${tag} turning off asks`);
    check(
      await until(async () => (await main.evaluate(() => document.activeElement?.textContent ?? "")) === t("speakers.dediv.off_delete"), 3000),
      `${tag} the delete button has the focus`,
    );
    await off.getByRole("button", { name: t("speakers.dediv.off_delete") }).click();
    const gone = await until(async () => ((await command(h, "app_info", {})).settings.dedivRecognition === false ? true : null), 5000);
    check(gone === true, `${tag} off stores dedivRecognition false`);
    check(JSON.stringify(await command(h, "voices_list", {})) === "[]", `${tag} voices_list is empty`);

    // ---- self test without a recogniser; the focus from "navigate" ----
    const test = slot("selftest");
    check(await visible(test.getByText(t("overview.models_missing_title")), 5000), `${tag} the self test names the missing recogniser`);
    check(await test.getByRole("button", { name: t("test.self_run") }).isDisabled(), `${tag} the sample test is disabled`);
    check(await test.getByRole("button", { name: t("test.file_run") }).isDisabled(), `${tag} the file test is disabled`);
    await h.emit("main", "navigate", "settings-test");
    check(await visible(main.locator("#settings-test.self-test-focused"), 5000), `${tag} "settings-test" rings the card`);
    const cardTop = () =>
      until(async () => {
        const d = await main.evaluate(() => {
          const card = document.getElementById("settings-test")?.getBoundingClientRect();
          const column = document.querySelector(".main-column");
          // Below the sticky page header, with the column scrolled to it.
          return card && column && column.scrollTop > 0 ? Math.abs(card.top - column.getBoundingClientRect().top) : 9999;
        });
        return d < 150 ? d : null;
      }, 15000);
    const top = await cardTop();
    check(top !== null, `${tag} the card is scrolled to the top (${top})`);
    // A card above that answers only after the scroll does not push it away.
    check((await h.control({ action: "seed_activity", entries: Array.from({ length: 30 }, (_, i) => ({ kind: "app_opened", success: true, occurredMs: Date.now() - (i + 1) * 60000, detail: null })) })) === 30, `${tag} 30 activity entries seeded`);
    await h.emit("main", "navigate", "library");
    check(await visible(main.locator('[data-view="library"]'), 15000), `${tag} the library view shows`);
    let release;
    heldActivity = { promise: new Promise((resolve) => (release = resolve)) };
    const asked = (await h.dispatched()).length;
    await h.emit("main", "navigate", "settings-test");
    check(await visible(main.locator("#settings-test.self-test-focused"), 15000), `${tag} "settings-test" rings the card again`);
    check((await cardTop()) !== null, `${tag} with the activity list held back the card is scrolled to the top`);
    const rows = main.locator("#activity .activity-row");
    const before = await rows.count();
    heldActivity = null;
    release();
    check(await until(async () => (await rows.count()) >= 30, 15000), `${tag} the held list arrives (${before} rows before)`);
    check((await calls(h, "activity_list", asked)).length > 0, `${tag} the activity list was asked after the scroll`);
    const stays = await cardTop();
    check(stays !== null, `${tag} the card stays at the top after the list above it came (${stays})`);

    // ---- search: the status line comes from search_status ----
    const search = slot("search");
    const status = await command(h, "search_status", {});
    const line = status.enabled ? t("search.status_ready", { count: status.sources }) : t("search.status_keywords");
    check(await visible(search.locator(".search-status", { hasText: status.pending > 0 ? "" : line }), 10000), `${tag} the search status line shows`);

    // ---- knowledge: on learns the recordings, pause keeps them, delete forgets them ----
    // Meetings: dictations stay out of the knowledge base unless included.
    const learnt = ["Harbour walk", "Budget meeting", "Garden plan", "Roof repair", "School trip", "Team offsite"];
    for (const title of learnt) {
      const body = `${title}: Anna and Jonas agreed on the ${title.toLowerCase()} schedule and the costs for next month.`;
      await seed(h, { title, category: "meeting", text: body, rawText: body, rulesText: body });
    }
    const knowledge = slot("knowledge");
    const brainSwitch = knowledge.getByRole("switch", { name: t("brain.settings.toggle") });
    const badge = knowledge.locator(".kit-badge");
    await knowledge.scrollIntoViewIfNeeded();
    check(await visible(brainSwitch, 10000), `${tag} the knowledge card shows its switch`);
    check((await badge.innerText()).trim() === t("brain.settings.off"), `${tag} the badge reads "${t("brain.settings.off")}"`);
    // Every badge text shown, however briefly.
    await main.evaluate(() => {
      window.__brainBadges = [];
      const note = () => {
        const b = document.querySelector('.settings-slot[data-card="knowledge"] .kit-badge')?.textContent?.trim();
        if (b && window.__brainBadges.at(-1) !== b) window.__brainBadges.push(b);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const badgeReads = async (key) => (await badge.innerText().catch(() => "")).trim() === t(key);
    // The first time it learns the recordings; later they are unchanged and it may be ready at once.
    const turnOn = async (what, learning) => {
      const from = (await h.dispatched()).length;
      await main.evaluate(() => (window.__brainBadges = []));
      // Six short recordings are learned faster than the page asks for the status; a running
      // dictation holds the worker back until the card has shown that it is learning.
      if (learning) await h.control({ action: "dictation_busy", on: true });
      await brainSwitch.click();
      check(await until(async () => (await calls(h, "brain_enable", from)).length === 1, 5000), `${tag} ${what}: on runs brain_enable`);
      if (learning) {
        check(await until(() => badgeReads("brain.settings.learning"), 20000, 50), `${tag} ${what}: the badge reads "${t("brain.settings.learning")}" while the worker waits`);
        await h.control({ action: "dictation_busy", on: false });
      }
      check(await until(() => badgeReads("brain.settings.ready"), 60000, 100), `${tag} ${what}: the badge reaches "${t("brain.settings.ready")}"`);
      const seen = await main.evaluate(() => window.__brainBadges);
      const shown = seen.filter((b) => b !== t("brain.settings.off"));
      check(shown.at(-1) === t("brain.settings.ready") && (!learning || shown[0] === t("brain.settings.learning")), `${tag} ${what}: ${learning ? '"Learning", then ' : ""}"Ready": ${JSON.stringify(seen)}`);
      const s = await command(h, "brain_status", {});
      check(s.enabled && s.ready && s.pending === 0 && s.sources === learnt.length, `${tag} ${what}: brain_status has learned the recordings: ${JSON.stringify(s)}`);
      check((await brainSwitch.getAttribute("aria-checked")) === "true", `${tag} ${what}: the switch is on`);
    };
    const offDialog = main.locator("dialog[open]");
    await turnOn("first", true);

    // Pause: learned sources stay.
    let from = (await h.dispatched()).length;
    await brainSwitch.click();
    check(await visible(offDialog.getByText(t("brain.settings.off_title")), 5000), `${tag} off asks how`);
    await offDialog.getByRole("button", { name: t("brain.settings.off_pause") }).click();
    const paused = await until(async () => (await calls(h, "brain_disable", from))[0] ?? null, 5000);
    check(paused?.[2].deleteLearned === false, `${tag} Pause sends brain_disable without deleting: ${JSON.stringify(paused?.[2])}`);
    check(await until(() => badgeReads("brain.settings.off"), 10000), `${tag} after Pause the badge reads "${t("brain.settings.off")}"`);
    check((await brainSwitch.getAttribute("aria-checked")) === "false", `${tag} after Pause the switch is off`);
    const kept = await command(h, "brain_status", {});
    check(!kept.enabled && kept.sources === learnt.length, `${tag} a pause keeps what was learned: ${JSON.stringify(kept)}`);

    // Delete: refusing the second question keeps it on; confirming forgets.
    await turnOn("again", false);
    from = (await h.dispatched()).length;
    await brainSwitch.click();
    await offDialog.getByRole("button", { name: t("brain.settings.off_delete") }).click();
    check(await visible(offDialog.getByText(t("brain.settings.off_delete_title")), 5000), `${tag} delete asks once more`);
    await main.keyboard.press("Escape");
    check(await until(async () => (await main.locator("dialog[open]").count()) === 0, 5000), `${tag} Escape closes the question`);
    check((await calls(h, "brain_disable", from)).length === 0 && (await brainSwitch.getAttribute("aria-checked")) === "true", `${tag} refusing leaves it on`);
    await brainSwitch.click();
    await offDialog.getByRole("button", { name: t("brain.settings.off_delete") }).click();
    check(await visible(offDialog.getByText(t("brain.settings.off_delete_title")), 5000), `${tag} delete asks again`);
    await offDialog.getByRole("button", { name: t("brain.settings.off_delete") }).click();
    const deleted = await until(async () => (await calls(h, "brain_disable", from))[0] ?? null, 5000);
    check(deleted?.[2].deleteLearned === true, `${tag} Delete sends brain_disable with deleteLearned: ${JSON.stringify(deleted?.[2])}`);
    check(await until(() => badgeReads("brain.settings.off"), 10000), `${tag} after Delete the badge reads "${t("brain.settings.off")}"`);
    const forgotten = await command(h, "brain_status", {});
    check(!forgotten.enabled && forgotten.sources === 0 && forgotten.nodes === 0, `${tag} Delete forgets what was learned: ${JSON.stringify(forgotten)}`);

    // The view's frame shows at once, the introduction once its module is loaded.
    await knowledge.getByRole("button", { name: t("brain.settings.open") }).click();
    check(await until(async () => (await main.locator('.main-content [data-view="brain"]').count()) === 1, 10000), `${tag} the open button shows the knowledge view`);
    check(await visible(main.locator('.main-content .brain-intro[data-view="brain"]'), 60000), `${tag} switched off, it shows the introduction`);
  } finally {
    await p.close();
    await h.stop();
  }
}

// German texts of the new cards and their dialogs: nothing cut, nothing overlapping.
// The German cards and dialogs, in two halves that each start their own core.
async function startGerman(browser, harnessPath) {
  const h = await startHarness(harnessPath, "de", { settings: { onboardingDone: true, detectTypes: true }, env: { TZ } });
  const picture = path.join(h.home, "bild.png");
  writePng(picture, 640, 480);
  const p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ }, shellAnswers: { "dialog.open": () => picture } });
  try {
    await command(h, "person_create", { firstName: "Bernadette", lastName: "Müller-Lüdenscheid" });
    await command(h, "person_create", { firstName: "Bo", lastName: "" });
  } catch (e) {
    await p.close();
    await h.stop();
    throw e;
  }
  return { h, p, main: p.main };
}

async function german({ browser, harnessPath, artifacts }) {
  const tag = "[de]";
  const t = (key, values) => text("de", key, values);
  const { h, p, main } = await startGerman(browser, harnessPath);
  try {
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    await h.emit("main", "navigate", "settings");
    for (const id of ["profile", "people", "types", "voices", "search", "selftest", "knowledge"]) {
      const card = main.locator(`.settings-slot[data-card="${id}"]`);
      check(await visible(card.locator(".kit-card"), 15000), `${tag} the ${id} card shows`);
      await card.scrollIntoViewIfNeeded();
      await checkedShots(main, artifacts, `settings-card-${id}-de`, tag, `.settings-slot[data-card="${id}"]`);
    }
    await main.locator('.settings-slot[data-card="voices"]').getByRole("switch", { name: t("speakers.dediv.toggle") }).click();
    check(await visible(main.locator("dialog[open]"), 5000), `${tag} the consent dialog opens`);
    await checkedShots(main, artifacts, "settings-consent-de", tag, "dialog[open]");
    await main.keyboard.press("Escape");
    // The switch-off dialog, after the consent.
    const voiceSwitch = main.locator('.settings-slot[data-card="voices"]').getByRole("switch", { name: t("speakers.dediv.toggle") });
    await voiceSwitch.click();
    await main.locator("dialog[open]").getByRole("button", { name: t("speakers.dediv.consent_ok") }).click();
    check(await until(async () => (await voiceSwitch.getAttribute("aria-checked")) === "true", 5000), `${tag} consent turns recognition on`);
    await voiceSwitch.click();
    check(await visible(main.locator("dialog[open]").getByText(t("speakers.dediv.off_title")), 5000), `${tag} the switch-off dialog opens`);
    await checkedShots(main, artifacts, "settings-dediv-off-de", tag, "dialog[open]");
    await main.keyboard.press("Escape");
    // The knowledge switch-off dialog, once it is on.
    const brainSwitch = main.locator('.settings-slot[data-card="knowledge"]').getByRole("switch", { name: t("brain.settings.toggle") });
    await brainSwitch.click();
    check(await until(async () => (await brainSwitch.getAttribute("aria-checked")) === "true", 10000), `${tag} the knowledge switch turns on`);
    await brainSwitch.click();
    check(await visible(main.locator("dialog[open]").getByText(t("brain.settings.off_title")), 5000), `${tag} the knowledge switch-off dialog opens`);
    await checkedShots(main, artifacts, "settings-brain-off-de", tag, "dialog[open]");
  } finally {
    await p.close();
    await h.stop();
  }
}

async function germanEditors({ browser, harnessPath, artifacts }) {
  const tag = "[de]";
  const t = (key, values) => text("de", key, values);
  const { h, p, main } = await startGerman(browser, harnessPath);
  try {
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    await h.emit("main", "navigate", "settings");
    check(await visible(main.locator('.settings-slot[data-card="types"] .kit-card'), 15000), `${tag} the types card shows`);
    await main.locator('.settings-slot[data-card="types"]').getByRole("button", { name: t("types.add") }).click();
    check(await visible(main.locator("dialog[open] .type-editor"), 5000), `${tag} the new type editor opens`);
    await checkedShots(main, artifacts, "settings-type-editor-new-de", tag, "dialog[open]");
    await main.keyboard.press("Escape");
    await main.locator('.settings-slot[data-card="types"] .type-row[data-type="meeting"]').click();
    check(await visible(main.locator("dialog[open] .type-editor"), 5000), `${tag} the built-in type editor opens`);
    await checkedShots(main, artifacts, "settings-type-editor-de", tag, "dialog[open]");
    await main.keyboard.press("Escape");
    const people = main.locator('.settings-slot[data-card="people"]');
    await people.getByRole("button", { name: t("speakers.people.merge") }).first().click();
    check(await visible(main.locator("dialog[open] select"), 5000), `${tag} the merge dialog opens`);
    await checkedShots(main, artifacts, "settings-merge-de", tag, "dialog[open]");
    await main.keyboard.press("Escape");
    // The crop dialog on a picture the stubbed file dialog returns.
    await main.locator('.settings-slot[data-card="profile"]').getByRole("button", { name: t("profile.change_image") }).click();
    check(await visible(main.locator("dialog[open] .avatar-crop"), 10000), `${tag} the crop dialog opens`);
    await checkedShots(main, artifacts, "settings-crop-de", tag, "dialog[open]");
  } finally {
    await p.close();
    await h.stop();
  }
}

// The cards with working models: the test catalog's recogniser, speaker and embedding models.
async function withModels({ browser, harnessPath, artifacts }) {
  const tag = "[en models]";
  const t = (key, values) => text("en", key, values);
  const h = await startHarness(harnessPath, "en", { env: { TZ } });
  const own = path.join(h.home, "own.wav");
  execFileSync("espeak-ng", ["-v", "en", "-w", own, "The weather is nice today and we walk to the park."]);
  // Without the chat model: the self test would summarise with its random weights up to the length limit.
  const installed = await h.control({ action: "install_test_models", chat: false });
  check(Array.isArray(installed) && installed.includes("tiny-embed-b"), `${tag} the test models are installed: ${JSON.stringify(installed)}`);
  const seeded = [];
  for (const title of ["Harbour walk", "Budget meeting", "Garden plan"]) seeded.push(await seed(h, { title, text: `${title} notes about the weather`, rawText: title, rulesText: title }));
  const p = await openPages(browser, h, {
    pill: false,
    context: { timezoneId: TZ },
    shellAnswers: {
      "dialog.open": () => own,
    },
  });
  const main = p.main;
  try {
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    await h.emit("main", "navigate", "settings");
    const slot = (id) => main.locator(`.settings-slot[data-card="${id}"]`);

    // ---- search: the ready line counts the seeded recordings once indexing ended ----
    const search = slot("search");
    check(await visible(search.locator(".search-status"), 15000), `${tag} the search card shows`);
    const settled = await until(async () => {
      const s = await command(h, "search_status", {});
      return s.enabled && s.pending === 0 && s.sources === seeded.length ? s : null;
    }, 60000, 250);
    check(settled !== null, `${tag} the worker indexed the seeded recordings with vectors: ${JSON.stringify(settled)}`);
    const ready = t("search.status_ready", { count: seeded.length });
    check(
      await until(async () => (await search.locator(".search-status").innerText()).trim() === ready, 15000),
      `${tag} the ready line reads "${ready}": ${await search.locator(".search-status").innerText()}`,
    );
    const picker = search.getByRole("combobox", { name: t("search.model_label") });
    check(await visible(picker, 5000), `${tag} two embedding models give a selection`);
    check((await picker.inputValue()) === settled?.modelId, `${tag} the selection is the index's model (${settled?.modelId})`);
    check((await search.locator('[data-row="rerank"]').count()) === 1, `${tag} the re-rank row shows while search by meaning is on`);

    for (const id of ["profile", "people", "types", "voices", "search", "selftest", "knowledge"]) {
      const card = slot(id);
      check(await visible(card.locator(".kit-card"), 30000), `${tag} the ${id} card shows`);
      await card.scrollIntoViewIfNeeded();
      await checkedShots(main, artifacts, `settings-card-${id}-en`, tag, `.settings-slot[data-card="${id}"]`);
    }

    // Rebuild: the index starts over and its bar shows.
    await main.evaluate(() => {
      window.__sawSearchBar = false;
      new MutationObserver(() => {
        if (document.querySelector('.settings-slot[data-card="search"] .search-progress [role="progressbar"]')) window.__sawSearchBar = true;
      }).observe(document.body, { subtree: true, childList: true, attributes: true });
    });
    let from = (await h.dispatched()).length;
    await search.getByRole("button", { name: t("search.rebuild") }).click();
    check(await until(async () => (await calls(h, "search_rebuild", from)).length === 1, 5000), `${tag} Rebuild runs search_rebuild`);
    check(
      await until(async () => {
        const s = await command(h, "search_status", {});
        return s.pending === 0 && s.sources === seeded.length;
      }, 60000, 250),
      `${tag} the rebuilt index holds the recordings again`,
    );
    if (!(await main.evaluate(() => window.__sawSearchBar))) {
      // A small index can be rebuilt between two paints; the bar must still follow the worker's progress.
      await h.emit("main", "search-progress", { phase: "embed", done: 1, total: 3 });
      check(await until(() => main.evaluate(() => window.__sawSearchBar), 5000), `${tag} the rebuild shows the bar`);
      await h.emit("main", "search-progress", { phase: "idle", done: 3, total: 3 });
    }

    // The other embedding model: saved with the whole settings, never through model_activate.
    from = (await h.dispatched()).length;
    const other = settled?.modelId === "tiny-embed-a" ? "tiny-embed-b" : "tiny-embed-a";
    await picker.selectOption(other);
    const saves = await until(async () => {
      const got = await calls(h, "settings_save", from);
      return got.length ? got : null;
    }, 10000);
    check(saves?.length === 1 && saves[0][2].next?.activeModels?.embed === other, `${tag} one settings_save with activeModels.embed ${other}: ${JSON.stringify(saves?.map((c) => c[2].next?.activeModels))}`);
    check((await calls(h, "model_activate", from)).length === 0, `${tag} no model_activate`);
    check(await until(async () => (await calls(h, "log_ui", from)).some(([, , a]) => a.action === "search.model"), 5000), `${tag} the choice logs "search.model"`);
    const switched = await until(async () => {
      const s = await command(h, "search_status", {});
      return s.modelId === other && s.pending === 0 && s.sources === seeded.length ? s : null;
    }, 90000, 250);
    check(switched !== null, `${tag} after the re-indexing search_status names ${other}`);
    check(await until(async () => (await picker.inputValue()) === other, 10000), `${tag} the selection stays on ${other}`);

    // ---- the self test on the built sample, then on an own file ----
    const test = slot("selftest");
    await test.scrollIntoViewIfNeeded();
    const run = test.getByRole("button", { name: t("test.self_run") });
    check(await until(async () => !(await run.isDisabled()), 10000), `${tag} the sample test is enabled with a recogniser`);
    await run.click();
    const result = test.locator(".self-test-result");
    check(await visible(result, 90000), `${tag} the sample test shows its result`);
    const offline = await visible(result.getByText(t("test.offline_proof")), 5000);
    check(offline, `${tag} "${t("test.offline_proof")}"${offline ? "" : `: ${await result.innerText().catch(() => "")}`}`);
    const speed = await result.locator(".self-test-speed").innerText();
    check(/\d/.test(speed) && !/NaN|∞|Infinity/.test(speed), `${tag} a finite speed factor: ${speed}`);
    from = (await h.dispatched()).length;
    await test.getByRole("button", { name: t("test.file_run") }).click();
    const fileRun = await until(async () => (await calls(h, "self_test", from))[0] ?? null, 10000);
    check(fileRun?.[2].path === own, `${tag} the file test runs on the chosen WAV: ${JSON.stringify(fileRun?.[2])}`);
    const open = result.getByRole("button", { name: t("test.open_vorgang") });
    check(await visible(open, 90000), `${tag} the file's result offers "${t("test.open_vorgang")}"`);
    await checkedShots(main, artifacts, "settings-card-selftest-en", tag, '.settings-slot[data-card="selftest"]');
    await open.click();
    check(await visible(main.locator('[data-view="recording"]'), 10000), `${tag} it opens the recording`);
  } finally {
    await p.close();
    await h.stop();
  }
}

// The own voice sample from a scripted microphone, with the test's speaker models.
async function voiceSample({ browser, harnessPath, artifacts }) {
  const tag = "[en voice]";
  const t = (key, values) => text("en", key, values);
  const h = await startHarness(harnessPath, "en", { env: { TZ } });
  const speech = path.join(h.home, "speech.wav");
  execFileSync("espeak-ng", ["-v", "en", "-w", speech, "One two three four five six seven eight nine ten. ".repeat(8)]);
  check(Array.isArray(await h.control({ action: "install_test_models", chat: false })), `${tag} the test models are installed`);
  check((await h.control({ action: "scripted_microphone", wav: speech, name: "Test Microphone" })) === true, `${tag} the scripted microphone is in place`);
  const p = await openPages(browser, h, { pill: false, clock: {}, context: { timezoneId: TZ } });
  const main = p.main;
  try {
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    await h.emit("main", "navigate", "settings");
    const slot = (id) => main.locator(`.settings-slot[data-card="${id}"]`);
    let from = 0;

    // ---- the own voice sample: consent, the meter, done after 10 s on the page's clock ----
    const voices = slot("voices");
    check(await visible(voices, 15000), `${tag} the voice card shows again`);
    await voices.scrollIntoViewIfNeeded();
    await voices.getByRole("switch", { name: t("speakers.dediv.toggle") }).click();
    await main.locator("dialog[open]").getByRole("button", { name: t("speakers.dediv.consent_ok") }).click();
    check(await until(async () => (await command(h, "app_info", {})).settings.dedivRecognition === true, 5000), `${tag} consent stores dedivRecognition true`);
    await voices.getByPlaceholder(t("speakers.people.first_name")).fill("Mia");
    await voices.getByPlaceholder(t("speakers.people.last_name")).fill("Sommer");
    from = (await h.dispatched()).length;
    await voices.getByRole("button", { name: t("speakers.dediv.sample_start") }).click();
    check(await until(async () => (await calls(h, "dediv_enroll_start", from)).length === 1, 5000), `${tag} the sample starts`);
    // The page's clock stands while the core records more than ten seconds of speech.
    await p.context.clock.pauseAt((await main.evaluate(() => Date.now())) + 1500);
    const lit = await until(async () => {
      const n = await voices.locator(".kit-level-segment[class*='kit-lit-']").count();
      return n > 0 ? n : null;
    }, 10000, 50);
    check(lit !== null, `${tag} "dediv-enroll-level" moves the meter (${lit} segments)`);
    await checkedShots(main, artifacts, "settings-voice-sample-en", tag, '.settings-slot[data-card="voices"]');
    const done = voices.getByRole("button", { name: t("speakers.dediv.sample_done") });
    // More than the ten seconds a sample needs have reached the core.
    const delivered = await until(async () => {
      const seconds = await h.control({ action: "microphone_delivered" });
      return seconds >= 11 ? seconds : null;
    }, 60000, 100);
    check(delivered !== null, `${tag} the microphone delivered eleven seconds of speech`);
    check(await done.isDisabled(), `${tag} done waits for ten seconds on the page's clock`);
    await p.context.clock.runFor(10500);
    check(await until(async () => !(await done.isDisabled()), 5000), `${tag} done is enabled once the page's clock passed 10 s`);
    await done.click();
    await p.context.clock.resume();
    const stop = await until(async () => (await calls(h, "dediv_enroll_stop", from))[0] ?? null, 5000);
    check(stop && stop[2].save === true && stop[2].firstName === "Mia" && stop[2].lastName === "Sommer", `${tag} one stop with save true and the names: ${JSON.stringify(stop?.[2])}`);
    check((await calls(h, "dediv_enroll_stop", from)).length === 1, `${tag} exactly one stop`);
    const me = await until(async () => (await command(h, "people_list", {})).find((x) => x.isMe) ?? null, 20000);
    check(me !== null && me.firstName === "Mia", `${tag} the sample enrolled the user: ${JSON.stringify(me)}`);
    check(await visible(voices.getByRole("button", { name: t("speakers.dediv.sample_again") }), 5000), `${tag} the card offers a new sample for the own person`);
    // The people card reads the people when the page is shown.
    await h.emit("main", "navigate", "overview");
    await h.emit("main", "navigate", "settings");
    const row = slot("people").locator(`[data-person="${me?.id}"]`);
    check(
      await until(async () => {
        const shown = await row.innerText().catch(() => "");
        return shown.includes(t("speakers.people.me")) && shown.includes(t("speakers.people.dediv_saved"));
      }, 15000),
      `${tag} the people card shows "${t("speakers.people.me")}" with the saved voice: ${await row.innerText().catch(() => "")}`,
    );

    // ---- leaving mid-sample: a stop without saving, nobody new ----
    const before = (await command(h, "people_list", {})).length;
    from = (await h.dispatched()).length;
    await voices.getByRole("button", { name: t("speakers.dediv.sample_again") }).click();
    check(await until(async () => (await calls(h, "dediv_enroll_start", from)).length === 1, 5000), `${tag} a second sample starts`);
    check(await visible(voices.locator(".voice-sample-running"), 10000), `${tag} and runs`);
    await h.emit("main", "navigate", "overview");
    const left = await until(async () => (await calls(h, "dediv_enroll_stop", from))[0] ?? null, 10000);
    check(left && left[2].save === false, `${tag} leaving sends a stop with save false: ${JSON.stringify(left?.[2])}`);
    await settled(main);
    check((await command(h, "people_list", {})).length === before, `${tag} leaving creates no person`);
  } finally {
    await p.close();
    await h.stop();
  }
}

// Each part is a CTest entry of its own.
export const parts = { behaviour, de: german, de_editors: germanEditors, models: withModels, voice: voiceSample };

export async function run(ctx) {
  await Promise.all(Object.values(parts).map((part) => part(ctx)));
}
