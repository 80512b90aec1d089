// The ask panel against the real core with the tiny chat model and scripted
// replies: Ctrl+J opens the overlay, the answer streams in, its citation [1]
// opens the recording it names, and rating and "save as note" reach the core.
// Over the seeded knowledge base: stop, the three scopes, delete and delete
// all. Without a chat model: the download button, the throttled download's
// percentage and then the chat; strictly offline, no download.
// German: the panel with an answer, light and dark, and its locked states.

import { check, openPages, shot, startHarness, text, until, visible } from "./driver.mjs";
import { calls, checkedShots, command, seed, TZ } from "./libraryKit.mjs";
import { seedKnowledge } from "./brain_seeded.mjs";
import path from "node:path";

const REPLY = ["The harbour walk ", "starts at the old ", "lighthouse [1]."];

async function prepared(h) {
  const installed = await h.control({ action: "install_test_models" });
  const body = "Harbour walk: the walk starts at the old lighthouse and follows the pier to the fish market.";
  const id = await seed(h, { title: "Harbour walk", category: "meeting", text: body, rawText: body, rulesText: body });
  // Every model call from now on answers the same pieces.
  const scripted = await h.control({ action: "script_llm", replies: [REPLY] });
  const status = await until(async () => {
    const s = await command(h, "ask_status", {});
    return s.available ? s : null;
  }, 30000, 250);
  // The question needs the recording in the search index first.
  await until(async () => {
    const s = await command(h, "search_status", {}).catch(() => null);
    return s && s.pending === 0 && s.sources > 0 ? s : null;
  }, 30000, 250);
  return { id, installed, scripted, status };
}

async function ask(main, t, question) {
  const input = main.getByRole("textbox", { name: t("ask.input_label") });
  check(await visible(input, 10000), `the question field shows`);
  await input.fill(question);
  await input.press("Enter");
}

async function behaviour({ browser, harnessPath }) {
  const tag = "[en]";
  const t = (key, values) => text("en", key, values);
  const h = await startHarness(harnessPath, "en", { env: { TZ } });
  const p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ } });
  const main = p.main;
  try {
    const { id, installed, scripted, status } = await prepared(h);
    check(Array.isArray(installed) && installed.includes("tiny-chat"), `${tag} the test models are installed`);
    check(scripted === 1, `${tag} one scripted reply`);
    check(status !== null, `${tag} ask_status reads available`);
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);

    // ---- Ctrl+J opens the overlay ----
    await main.locator("body").click({ position: { x: 600, y: 400 } });
    await main.keyboard.press("Control+j");
    const panel = main.locator(".ask-panel");
    check(await visible(panel, 10000), `${tag} Ctrl+J opens the ask overlay`);

    // ---- the answer streams and cites the recording ----
    await ask(main, t, "Where does the harbour walk start?");
    const answer = panel.locator('.ask-answer[data-state="done"]');
    const finished = await visible(answer, 60000);
    const states = await panel.locator(".ask-answer").evaluateAll((els) => els.map((e) => `${e.dataset.state}: ${e.textContent}`));
    check(finished, `${tag} the answer finishes ${JSON.stringify(states)}`);
    if (!finished) return;
    check((await answer.innerText()).includes("lighthouse"), `${tag} the answer holds the scripted text: ${await answer.innerText()}`);
    const sent = await calls(h, "ask_send");
    check(sent.length === 1, `${tag} one ask_send`);

    // Rating and the note reach the core.
    await answer.getByRole("button", { name: t("ask.rate_up"), exact: true }).click();
    const rated = await until(async () => (await calls(h, "ask_rate"))[0] ?? null, 5000);
    check(rated !== null, `${tag} thumbs up sends ask_rate: ${JSON.stringify(rated?.[2])}`);
    await answer.getByRole("button", { name: t("ask.save_note") }).click();
    const noted = await until(async () => (await calls(h, "ask_save_note"))[0] ?? null, 5000);
    check(noted !== null, `${tag} "save as note" sends ask_save_note`);

    const cite = answer.locator(".ask-cite").first();
    if (await visible(cite, 3000, { patient: false })) {
      await cite.click();
      check(await visible(main.locator(`[data-view="recording"][data-id="${id}"]`), 15000), `${tag} the citation [1] opens the cited recording`);
    } else {
      const chip = answer.locator(".ask-source-chip").first();
      check(await visible(chip, 3000), `${tag} the answer lists its source`);
    }
  } finally {
    await p.close();
    await h.stop();
  }
}

async function german({ browser, harnessPath, artifacts }) {
  const tag = "[de]";
  const t = (key, values) => text("de", key, values);
  const h = await startHarness(harnessPath, "de", { env: { TZ } });
  const p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ } });
  const main = p.main;
  try {
    await prepared(h);
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    await main.locator("body").click({ position: { x: 600, y: 400 } });
    await main.keyboard.press("Control+j");
    check(await visible(main.locator(".ask-panel"), 10000), `${tag} the overlay opens`);
    await checkedShots(main, artifacts, "ask-empty-de", tag, ".ask-panel");
    await ask(main, t, "Wo beginnt der Hafenspaziergang?");
    check(await visible(main.locator('.ask-answer[data-state="done"]'), 60000), `${tag} the answer finishes`);
    // The conversation list cuts long titles by design; the thread must show whole.
    await checkedShots(main, artifacts, "ask-answer-de", tag, ".ask-main");
  } finally {
    await p.close();
    await h.stop();
  }
}

async function openChat(main, h) {
  await main.evaluate(() => localStorage.setItem("dovar.brain.tour-done", "1"));
  await main.locator("body").click({ position: { x: 600, y: 400 } });
  await main.keyboard.press("Control+j");
  return visible(main.locator(".ask-panel"), 10000);
}

async function states({ browser, harnessPath, artifacts }) {
  const tag = "[en, states]";
  const t = (key, values) => text("en", key, values);
  const h = await startHarness(harnessPath, "en", { env: { TZ } });
  let p = null;
  try {
    // The knowledge base first: its sources are admitted before a chat model could extract them.
    const seeded = await seedKnowledge(h);
    await h.control({ action: "install_test_models" });
    const slow = Array.from({ length: 400 }, (_, i) => `word${i} `);
    await h.control({ action: "script_llm", replies: [slow], pauseMs: 40 });
    check(await until(async () => (await command(h, "ask_status", {})).available, 30000, 250), `${tag} the chat is available`);
    await until(async () => {
      const s = await command(h, "search_status", {}).catch(() => null);
      return s && s.pending === 0 && s.sources > 0;
    }, 60000, 250);
    p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ } });
    const main = p.main;
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    check(await openChat(main, h), `${tag} the overlay opens`);
    const panel = main.locator(".ask-panel");
    const input = panel.getByRole("textbox", { name: t("ask.input_label") });

    // ---- stop: the answer ends as "stopped" ----
    await input.fill("What happened at the pier?");
    await input.press("Enter");
    const stop = panel.getByRole("button", { name: t("ask.stop") });
    check(await visible(stop, 30000), `${tag} a running answer offers stop`);
    await until(async () => (await panel.locator(".ask-answer").innerText().catch(() => "")).includes("word3"), 30000, 100);
    await stop.click();
    const stopped = panel.locator('.ask-answer[data-state="stopped"]');
    check(await visible(stopped, 20000), `${tag} stop ends the answer`);
    check(await visible(stopped.getByText(t("ask.stopped")), 3000), `${tag} which reads "${t("ask.stopped")}"`);
    check((await calls(h, "ask_stop")).length >= 1, `${tag} stop sends ask_stop`);
    check(!(await stopped.innerText()).includes("word399"), `${tag} the answer stopped before its end`);
    check(await visible(panel.getByRole("button", { name: t("ask.send") }), 10000), `${tag} the input takes a question again`);

    // ---- the three scopes reach ask_send ----
    await h.control({ action: "script_llm", replies: [["The pier ", "is repaired."]] });
    const kinds = panel.locator(".ask-scope-label select");
    const sendIn = async (question) => {
      const from = (await h.dispatched()).length;
      await panel.getByRole("button", { name: t("ask.new") }).click();
      await input.fill(question);
      await input.press("Enter");
      const sent = await until(async () => (await calls(h, "ask_send", from))[0] ?? null, 10000);
      await visible(panel.locator('.ask-answer[data-state="done"]'), 30000);
      return sent?.[2]?.scope ?? null;
    };
    await kinds.selectOption("folder");
    await panel.getByRole("combobox", { name: t("ask.scope.pick_folder") }).selectOption(seeded.folderId);
    const folder = await sendIn("What is planned in the folder?");
    check(folder?.kind === "folder" && folder?.id === seeded.folderId, `${tag} the folder scope sends its folder: ${JSON.stringify(folder)}`);
    await kinds.selectOption("node");
    await panel.getByRole("searchbox", { name: t("ask.scope.search") }).fill("Anna");
    const person = panel.locator(".ask-scope-results button", { hasText: seeded.person.label });
    check(await visible(person, 15000), `${tag} the node scope finds ${seeded.person.label}`);
    await person.click();
    const node = await sendIn("What does Anna do?");
    check(node?.kind === "node" && node?.id === seeded.person.id, `${tag} the node scope sends the person: ${JSON.stringify(node)}`);
    await kinds.selectOption("source");
    await panel.getByRole("searchbox", { name: t("ask.scope.search") }).fill("Pier inspection");
    const source = panel.locator(".ask-scope-results button").first();
    check(await visible(source, 15000), `${tag} the source scope finds a recording`);
    await source.click();
    const one = await sendIn("What was inspected?");
    check(one?.kind === "source" && seeded.recordings.includes(one?.id), `${tag} the source scope sends the recording: ${JSON.stringify(one)}`);
    await shot(main, path.join(artifacts, "ask-scopes-en.png"));

    // ---- delete one, then delete all ----
    const items = panel.locator(".ask-list-item");
    const count = await until(async () => ((await items.count()) >= 4 ? await items.count() : null), 10000);
    check(count >= 4, `${tag} the list holds the conversations (${count})`);
    await items.first().click();
    const from = (await h.dispatched()).length;
    await panel.locator(".ask-header").getByRole("button", { name: t("ask.delete") }).click();
    const ask = main.locator("dialog[open]");
    check(await visible(ask.getByText(t("ask.delete_title")), 5000), `${tag} delete asks first`);
    await ask.getByRole("button", { name: t("ask.delete") }).click();
    check(await until(async () => (await items.count()) === count - 1, 10000), `${tag} delete removes one conversation`);
    const removed = await calls(h, "ask_delete", from);
    check(removed.length === 1 && typeof removed[0][2].id === "string", `${tag} with ask_delete of its id: ${JSON.stringify(removed[0]?.[2])}`);
    await panel.locator(".ask-list-foot").getByRole("button", { name: t("ask.delete_all") }).click();
    check(await visible(main.locator("dialog[open]").getByText(t("ask.delete_all_title")), 5000), `${tag} delete all asks first`);
    await main.locator("dialog[open]").getByRole("button", { name: t("ask.delete_all") }).click();
    check(await until(async () => (await items.count()) === 0, 10000), `${tag} delete all empties the list`);
    check(await visible(panel.getByText(t("ask.no_conversations")), 5000), `${tag} which says so`);
    const left = await command(h, "ask_conversations", {});
    check((Array.isArray(left) ? left : left.conversations ?? []).length === 0, `${tag} the core keeps none: ${JSON.stringify(left).slice(0, 200)}`);
  } finally {
    if (p) await p.close();
    await h.stop();
  }
}

// Without a chat model: the button, the download's percentage and then the chat;
// strictly offline: no button, the offline text. Both languages' screenshots.
const locked = (language) => async ({ browser, harnessPath, artifacts }) => {
  {
    const tag = `[${language}, locked]`;
    const t = (key, values) => text(language, key, values);
    const h = await startHarness(harnessPath, language, { env: { TZ } });
    let p = null;
    try {
      await h.control({
        action: "publish_catalog",
        models: [{ id: "e2e-chat", name: "Test Chat", task: "llm", roles: ["llm-fast", "llm-quality"], default: true, sizeBytes: 1 << 20, holdAt: 0.5 }],
      });
      p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ } });
      const main = p.main;
      check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
      check(await openChat(main, h), `${tag} the overlay opens`);
      const lockedBox = main.locator(".ask-locked");
      check(await visible(lockedBox, 15000), `${tag} without a chat model the panel is locked`);
      const unlock = lockedBox.getByRole("button", { name: t("ask.locked.unlock", { size: "0" }) });
      check(await visible(unlock, 10000), `${tag} with the download button "${t("ask.locked.unlock", { size: "0" })}"`);
      await checkedShots(main, artifacts, `ask-locked-${language}`, tag, ".ask-panel");
      await unlock.click();
      const percent = lockedBox.getByText(/\d+\s%/);
      check(await visible(percent, 30000), `${tag} the download shows its percentage (${await lockedBox.innerText().catch(() => "")})`);
      if (language === "en") await shot(main, path.join(artifacts, "ask-downloading-en.png"));
      // The file halted halfway so that the percentage could be seen; now it may end.
      await h.control({ action: "release_downloads" });
      check(await visible(main.locator(".ask-panel").getByRole("textbox", { name: t("ask.input_label") }), 90000), `${tag} and then the chat`);
      check((await main.locator(".ask-locked").count()) === 0, `${tag} the lock is gone`);
      await p.close();
      p = null;
    } finally {
      if (p) await p.close();
      await h.stop();
    }
  }
};

// Strictly offline: nothing to download.
const lockedOffline = (language) => async ({ browser, harnessPath, artifacts }) => {
  {
    const tag = `[${language}, locked]`;
    const t = (key, values) => text(language, key, values);
    let p = null;
    const offline = await startHarness(harnessPath, language, { settings: { onboardingDone: true, strictOffline: true }, env: { TZ } });
    try {
      await offline.control({
        action: "publish_catalog",
        models: [{ id: "e2e-chat", name: "Test Chat", task: "llm", roles: ["llm-fast", "llm-quality"], default: true }],
      });
      p = await openPages(browser, offline, { pill: false, context: { timezoneId: TZ } });
      const main = p.main;
      check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up strictly offline`);
      check(await openChat(main, offline), `${tag} the overlay opens strictly offline`);
      check(await visible(main.locator(".ask-locked").getByText(t("ask.locked.offline")), 15000), `${tag} strictly offline reads "${t("ask.locked.offline")}"`);
      check((await main.locator(".ask-locked button").count()) === 0, `${tag} with no download button`);
      await checkedShots(main, artifacts, `ask-offline-${language}`, tag, ".ask-panel");
    } finally {
      if (p) await p.close();
      p = null;
      await offline.stop();
    }
  }
};

// Each part is a CTest entry of its own.
export const parts = {
  en: behaviour, de: german, states, locked: locked("en"), locked_de: locked("de"),
  offline: lockedOffline("en"), offline_de: lockedOffline("de"),
};

export async function run(ctx) {
  await Promise.all(Object.values(parts).map((part) => part(ctx)));
}
