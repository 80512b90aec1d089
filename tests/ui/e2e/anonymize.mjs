// The anonymisation tab and the type picker against the real core: a rules
// run with its progress events, chips and legend, the corrections (not
// personal, a marked selection, marks that survive a new run, a mark that
// lifts an exclusion), restoring and copying; then choosing, accepting and
// declining recording types.

import { check, settled, text, until, visible } from "./driver.mjs";
import { calls, checkedShots, command, daysAgo, seed, startLibrary } from "./libraryKit.mjs";
import { callOf, openRecording } from "./recordingKit.mjs";

const L = "en";
const tag = "[en]";
const SOURCE = "Herr Thomas Müller wohnt in Berlin. IBAN DE89 3704 0044 0532 0130 00, Telefon 030 1234567. Projekt Falke startet in BERLIN. Gruß an THOMAS MÜLLER.";

// Selects `needle` inside the anonymised text and releases the mouse there.
function selectAndRelease(main, needle) {
  return main.evaluate((n) => {
    const root = document.querySelector(".anon-text-body");
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const at = node.textContent.indexOf(n);
      if (at < 0) continue;
      const range = document.createRange();
      range.setStart(node, at);
      range.setEnd(node, at + n.length);
      const sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
      node.parentElement.dispatchEvent(new MouseEvent("mouseup", { bubbles: true }));
      return true;
    }
    return false;
  }, needle);
}

async function anonymisation({ browser, harnessPath, artifacts }) {
  const { h, p, main, menus } = await startLibrary(browser, harnessPath, L);
  try {
    const id = await seed(h, { title: "Client call", recordedMs: daysAgo(0), category: "note", text: SOURCE, rawText: SOURCE });
    check(await openRecording(h, main, id), `${tag} the recording opens`);
    await main.keyboard.press("Control+4");
    check(await visible(main.getByText(text(L, "anon.intro_title")), 3000), `${tag} the introduction shows`);
    await checkedShots(main, artifacts, "anonymize-intro-en", tag, ".recording-view");

    let from = (await h.dispatched()).length;
    await main.getByRole("button", { name: text(L, "anon.run_now"), exact: true }).click();
    const first = await callOf(h, "anonymize_run", from);
    check(first && JSON.stringify(first[2].manual) === "[]" && JSON.stringify(first[2].excluded) === "[]", `${tag} "Anonymise" runs anonymize_run without marks`);
    const chips = main.locator(".anon-text-body .anon-chip");
    check(await until(async () => (await chips.count()) >= 2, 10000), `${tag} the placeholders show as chips`);
    const events = JSON.parse((await h.request("GET", "/__bridge/events?from=0")).text).filter((e) => e.event === "anonymize-progress" && e.payload?.id === id);
    check(events.length > 0 && events.at(-1).payload.stage === "done" && events.at(-1).payload.withModel === false, `${tag} the rules-only run sends "anonymize-progress" up to "done" (${events.map((e) => e.payload.stage)})`);
    const categories = await chips.evaluateAll((els) => els.map((e) => e.dataset.category));
    check(categories.includes("IBAN") && categories.includes("TELEFON"), `${tag} the IBAN and the phone number are found (${categories})`);
    const person = main.locator('.anon-text-body .anon-chip[data-category="PERSON"]').first();
    if ((await person.count()) > 0) {
      const bg = await person.evaluate((el) => getComputedStyle(el).backgroundColor);
      check(bg === "rgb(239, 231, 255)", `${tag} a person's chip is violet (${bg})`);
    }
    const legend = await main.locator(".anon-group-title").allInnerTexts();
    check(legend.some((g) => g === `${text(L, "anon.category.IBAN")} · 1`), `${tag} the legend groups by category (${legend})`);
    await main.getByRole("button", { name: text(L, "anon.show_original"), exact: true }).click();
    check((await main.locator(".anon-text-body").innerText()).includes("DE89 3704"), `${tag} "Show original" shows the originals`);
    await checkedShots(main, artifacts, "anonymize-chips-en", tag, ".recording-view");

    // Copying sends the anonymised text, also while the originals show.
    const stored = (await command(h, "vorgang_get", { id })).anonymized;
    from = (await h.dispatched()).length;
    await main.getByRole("button", { name: text(L, "anon.copy"), exact: true }).click();
    const copied = await callOf(h, "copy_text", from);
    check(copied && copied[2].text === stored.text && !copied[2].text.includes("DE89"), `${tag} copying sends the anonymised text`);
    await main.getByRole("button", { name: text(L, "anon.show_tokens"), exact: true }).click();

    // "Not personal data" on the city: a new run with it excluded.
    const city = stored.entries.find((e) => e.category === "ORT") ?? stored.entries.find((e) => e.category !== "IBAN" && e.category !== "TELEFON") ?? stored.entries[0];
    menus.next.push(text(L, "anon.not_personal"));
    from = (await h.dispatched()).length;
    await main.locator(`.anon-text-body .anon-chip[title="${city.original}"]`).first().click();
    const excluded = await callOf(h, "anonymize_run", from);
    check(excluded && excluded[2].excluded.includes(city.original), `${tag} "Not personal data" re-runs with "${city.original}" excluded`);
    check((await calls(h, "log_ui", from)).some(([, , a]) => a.action === "anonymize.correct"), `${tag} the correction is logged`);
    await until(async () => ((await command(h, "vorgang_get", { id })).anonymized?.excluded ?? []).length === 1, 5000);
    await settled(main);

    // Selections that open no menu: one character, or one with a placeholder.
    const shown = menus.shown.length;
    await selectAndRelease(main, "P");
    const token = (await chips.first().innerText()).trim();
    await main.evaluate(() => {
      const root = document.querySelector(".anon-text-body");
      const range = document.createRange();
      range.selectNodeContents(root);
      window.getSelection().removeAllRanges();
      window.getSelection().addRange(range);
      root.dispatchEvent(new MouseEvent("mouseup", { bubbles: true }));
    });
    await settled(main);
    check(menus.shown.length === shown, `${tag} a one-letter selection or one holding ${token} opens no menu`);

    // A marked selection re-runs with the manual mark.
    menus.next.push(text(L, "anon.category.FIRMA"));
    from = (await h.dispatched()).length;
    check(await selectAndRelease(main, "Projekt Falke"), `${tag} "Projekt Falke" is selectable`);
    const marked = await callOf(h, "anonymize_run", from);
    check(
      marked && marked[2].manual.some((m) => m.text === "Projekt Falke" && m.category === "FIRMA" && m.source === "manual"),
      `${tag} the marked selection re-runs with the manual mark (${JSON.stringify(marked?.[2].manual)})`,
    );
    const firstItem = menus.shown.at(-1)?.[0]?.text;
    check(firstItem === `${text(L, "anon.mark_as")} ${text(L, "anon.category.PERSON")}`, `${tag} the menu starts "${firstItem}"`);
    await until(async () => (await command(h, "vorgang_get", { id })).anonymized?.entries.some((e) => e.source === "manual"), 5000);
    await settled(main);

    // Manual marks survive "Anonymise again".
    from = (await h.dispatched()).length;
    await main.getByRole("button", { name: text(L, "anon.again"), exact: true }).click();
    const again = await callOf(h, "anonymize_run", from);
    check(again && again[2].manual.some((m) => m.text === "Projekt Falke"), `${tag} the manual mark survives "Anonymise again"`);
    await settled(main);

    // Marking the excluded text in other letter case lifts the exclusion.
    const upper = city.original.toUpperCase();
    const categoryName = text(L, `anon.category.${city.category}`);
    // The first category's entry carries the "Mark as placeholder:" lead.
    menus.next.push(city.category === "PERSON" ? `${text(L, "anon.mark_as")} ${categoryName}` : categoryName);
    from = (await h.dispatched()).length;
    const picked = await selectAndRelease(main, upper);
    const lifted = picked ? await callOf(h, "anonymize_run", from) : null;
    check(
      lifted && !lifted[2].excluded.some((e) => e.toLowerCase() === city.original.toLowerCase()) && lifted[2].manual.some((m) => m.text === upper),
      `${tag} marking "${upper}" removes "${city.original}" from the exclusions (${JSON.stringify(lifted?.[2])})`,
    );
    await settled(main);

    // Restoring an answer lists a placeholder the mapping does not know.
    await main.locator(".anon-restore-input").fill(`Dear ${token}, and [FOO_9].`);
    await main.getByRole("button", { name: text(L, "anon.restore_run"), exact: true }).click();
    check(await visible(main.locator(".anon-unknown", { hasText: "[FOO_9]" }), 5000), `${tag} restoring lists the unknown placeholder`);
    check(!(await main.locator(".anon-restored-text").innerText()).includes(token), `${tag} the known placeholder is restored`);
  } finally {
    await p.close();
    await h.stop();
  }
}

async function types({ browser, harnessPath }) {
  const { h, p, main } = await startLibrary(browser, harnessPath, L);
  try {
    const minutes = await command(h, "type_save", {
      input: { name: "Minutes", color: "violet", description: "", base: "meeting", triggers: [], labelId: null, folderId: null, instruction: "", autoTemplateId: null },
    });
    const plain = await seed(h, { title: "Plain", recordedMs: daysAgo(0), category: "meeting" });
    check(await openRecording(h, main, plain), `${tag} the recording opens`);
    const picker = main.getByLabel(text(L, "category.label"));
    let from = (await h.dispatched()).length;
    await picker.selectOption("note");
    const set = await callOf(h, "entry_category_set", from);
    check(set && set[2].category === "note", `${tag} choosing a type sends entry_category_set`);
    check(await visible(main.locator(".kit-toast", { hasText: text(L, "category.changed") }), 5000), `${tag} with its toast`);

    for (const [action, command_] of [["types.confirm", "type_confirm"], ["types.reject", "type_reject"]]) {
      const suggested = await seed(h, { title: `Suggested ${action}`, recordedMs: daysAgo(0) - 1000, category: "meeting", typeId: minutes.id, typeState: "suggested", typeConfidence: 80 });
      check(await openRecording(h, main, suggested), `${tag} the suggested recording opens`);
      const chip = main.locator(".type-picker-suggested");
      check(await visible(chip, 5000) && (await chip.innerText()).includes(text(L, "types.suggested", { name: "Minutes" })), `${tag} the suggestion shows "Minutes?"`);
      check((await picker.inputValue()) === "meeting", `${tag} a suggested type is not yet the type`);
      from = (await h.dispatched()).length;
      await main.getByRole("button", { name: text(L, action), exact: true }).click();
      const sent = await callOf(h, command_, from);
      check(sent && sent[2].id === suggested && (command_ === "type_reject" || sent[2].typeId === minutes.id), `${tag} ${text(L, action)} sends ${command_}`);
      check(await until(async () => (await chip.count()) === 0, 5000), `${tag} the suggestion chip is gone after ${command_}`);
    }

    const orphan = await seed(h, { title: "Orphan", recordedMs: daysAgo(0) - 2000, category: "dictation", typeId: "deleted-type", typeState: "manual" });
    await openRecording(h, main, orphan);
    await settled(main);
    check((await picker.inputValue()) === "dictation", `${tag} a deleted type shows the category`);
  } finally {
    await p.close();
    await h.stop();
  }
}

async function german({ browser, harnessPath, artifacts }) {
  const de = "[de]";
  const { h, p, main } = await startLibrary(browser, harnessPath, "de");
  try {
    const id = await seed(h, { title: "Mandantengespräch", recordedMs: daysAgo(0), category: "note", text: SOURCE, rawText: SOURCE });
    check(await openRecording(h, main, id), `${de} the recording opens`);
    await main.keyboard.press("Control+4");
    check(await visible(main.getByText(text("de", "anon.intro_title")), 3000), `${de} the introduction shows`);
    await checkedShots(main, artifacts, "anonymize-intro-de", de, ".recording-view");
    await main.getByRole("button", { name: text("de", "anon.run_now"), exact: true }).click();
    check(await until(async () => (await main.locator(".anon-text-body .anon-chip").count()) >= 2, 10000), `${de} the chips show`);
    await checkedShots(main, artifacts, "anonymize-chips-de", de, ".recording-view");
  } finally {
    await p.close();
    await h.stop();
  }
}

export const parts = { anonymisation, types, de: german };

export async function run(ctx) {
  await Promise.all(Object.values(parts).map((part) => part(ctx)));
}
