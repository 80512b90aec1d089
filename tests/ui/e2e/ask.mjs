// The ask panel against the real core with the tiny chat model and scripted
// replies: Ctrl+J opens the overlay, the answer streams in, its citation [1]
// opens the recording it names, and rating and "save as note" reach the core.
// German: the panel with an answer, light and dark.

import { check, openPages, startHarness, text, until, visible } from "./driver.mjs";
import { calls, checkedShots, command, seed, TZ } from "./libraryKit.mjs";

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
    if (await visible(cite, 3000)) {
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

export async function run(ctx) {
  await Promise.all([behaviour(ctx), german(ctx)]);
}
