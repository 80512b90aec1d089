// Library search against the real core and its search worker: title matches,
// content groups with marks, opening a hit, sealed recordings kept out, the
// filters the view sends, the indexing line and the hint about search by meaning.

import { check, settled, text, until, visible } from "./driver.mjs";
import { calls, checkedShots, command, daysAgo, reload, seed, startLibrary } from "./libraryKit.mjs";

const WORD = "Haushaltsplanung";

// One sentence of about a hundred words holding the searched word once, so each segment is a chunk of its own.
function sentence(i) {
  const filler = Array.from({ length: 95 }, (_, k) => `wort${i}x${k}`).join(" ");
  return `Abschnitt ${i} ${filler} ${WORD} schluss.`;
}

async function searchFor(main, query) {
  const field = main.locator(".library-search-input");
  await field.fill(query);
}

const lastQuery = async (h, from) => {
  const got = await until(async () => {
    const list = await calls(h, "search_query", from);
    return list.length ? list : null;
  }, 5000);
  return got ? got.at(-1)[2] : null;
};

async function behaviour({ browser, harnessPath, artifacts }) {
  const tag = "[en]";
  const { h, p, main } = await startLibrary(browser, harnessPath, "en");
  try {
    const vault = (await command(h, "folder_create", { name: "Vault", parentId: null })).id;
    const work = (await command(h, "folder_create", { name: "Work", parentId: null })).id;
    const label = (await command(h, "label_create", { name: "Budget", color: "amber" })).id;
    const type = await command(h, "type_save", {
      input: { name: "Minutes", color: "violet", description: "", base: "meeting", triggers: [], labelId: null, folderId: null, instruction: "", autoTemplateId: null },
    });
    const titled = await seed(h, { title: `${WORD} 2026`, recordedMs: daysAgo(1), category: "note", text: "kurz", rawText: "kurz", rulesText: "kurz" });
    const segments = Array.from({ length: 5 }, (_, i) => ({ start: 60 * i + 5, end: 60 * i + 50, text: sentence(i) }));
    const whole = segments.map((s) => s.text).join(" ");
    const places = await seed(h, { title: "Team round", recordedMs: daysAgo(2), category: "meeting", folderId: work, labels: [label], segments, text: whole, rawText: whole, rulesText: whole });
    const secret = await seed(h, { title: `${WORD} geheim`, recordedMs: daysAgo(0), category: "note", folderId: vault, text: `${WORD} im Tresor`, rawText: `${WORD} im Tresor`, rulesText: `${WORD} im Tresor` });
    // The real worker indexes them (after its two-second delay).
    const indexed = await until(async () => {
      const r = await h.invoke("main", "search_query", { text: WORD, filters: { rerank: false } });
      return r.ok && r.value.filter((x) => x.sourceId === places && x.part === "content").length >= 5;
    }, 40000, 500);
    if (!indexed) console.log(JSON.stringify(await h.invoke("main", "search_status")));
    check(indexed, `${tag} the worker indexed the seeded recordings`);
    await command(h, "folder_lock_set", { id: vault, password: "geheim1" });
    await command(h, "folders_lock_all");
    await reload(h);

    check(await visible(main.locator(".library-search-input"), 10000), `${tag} the search field shows`);
    let from = (await h.dispatched()).length;
    await searchFor(main, WORD);
    check(await visible(main.locator(".content-group"), 10000), `${tag} a content group shows`);
    const titles = await main.locator(".search-results .recording-row").evaluateAll((els) => els.map((e) => e.dataset.id));
    check(titles.includes(titled) && !titles.includes(secret), `${tag} the title matches hold the title and not the sealed one (${titles})`);
    const group = main.locator(`.content-group[data-id="${places}"]`);
    check((await group.locator(".content-hit").count()) === 3, `${tag} the group shows three of five places`);
    check((await group.locator(".content-more").innerText()) === text("en", "search.more_places", { count: 2 }), `${tag} "+ 2 more places"`);
    const marks = await group.locator("mark").allTextContents();
    check(marks.length >= 3 && marks.every((m) => m === WORD), `${tag} the places mark the word (${marks})`);
    check((await main.locator(`.content-group[data-id="${secret}"]`).count()) === 0, `${tag} the sealed recording has no content group`);
    check((await calls(h, "log_ui", from)).some(([, , a]) => a.action === "search.query"), `${tag} the query logs "search.query"`);
    await checkedShots(main, artifacts, "search-results-en", tag);
    await group.locator(".content-more").click();
    check((await group.locator(".content-hit").count()) === 5, `${tag} the link shows all five places`);

    // The hint about search by meaning: no embedding model in the harness.
    check(await visible(main.locator(".search-semantic-hint"), 5000), `${tag} the hint about search by meaning shows`);

    // Filters: a built-in type sends its category, a custom one none; scopes send their ids; Enter reranks.
    const cases = [
      ["the note filter", () => main.getByRole("radio", { name: text("en", "category.filter_note") }).click(), (f) => f.category === "note" && f.rerank === false],
      ["a custom type filter", () => main.getByRole("radio", { name: "Minutes" }).click(), (f) => f.category === undefined],
      ["a folder scope", async () => {
        await main.getByRole("radio", { name: text("en", "category.filter_all") }).click();
        await main.locator(".libside-folder-name", { hasText: "Work" }).click();
      }, (f) => f.folderId === work && f.labelId === undefined],
      ["a label scope", () => main.locator(`.libside-label[data-label-id="${label}"]`).click(), (f) => f.labelId === label && f.folderId === undefined],
      ["Enter", () => main.locator(".library-search-input").press("Enter"), (f) => f.rerank === true],
    ];
    for (const [what, act, ok] of cases) {
      from = (await h.dispatched()).length;
      await act();
      const args = await lastQuery(h, from);
      check(args && ok(args.filters), `${tag} ${what} sends ${JSON.stringify(args && args.filters)}`);
      await settled(main);
    }
    // A custom type still limits the content: the meeting of another type is not listed.
    await main.locator(".libside-all").click();
    await main.getByRole("radio", { name: "Minutes" }).click();
    check(await until(async () => (await main.locator(".content-group").count()) === 0, 5000), `${tag} a custom type filter limits the results`);
    await main.getByRole("radio", { name: text("en", "category.filter_all") }).click();

    // A hit opens its recording.
    await searchFor(main, `${WORD} `);
    await main.locator(`.content-group[data-id="${places}"] .content-hit`).first().click();
    check(await visible(main.locator(`[data-view="recording"][data-id="${places}"]`), 5000), `${tag} a hit opens its recording`);
    check((await calls(h, "log_ui")).some(([, , a]) => a.action === "search.open_hit"), `${tag} opening a hit logs "search.open_hit"`);
    await h.emit("main", "navigate", "library");
    await visible(main.locator('[data-view="library"]'), 5000);

    // The hint's link goes to the models view.
    await searchFor(main, WORD);
    await main.locator(".search-semantic-hint .library-link").click();
    check(await until(async () => (await main.locator(".main-content").getAttribute("data-section")) === "models", 5000), `${tag} the hint's link opens the models view`);
    check((await calls(h, "log_ui")).some(([, , a]) => a.action === "search.load_model"), `${tag} the link logs "search.load_model"`);
    await h.emit("main", "navigate", "library");
    await visible(main.locator('[data-view="library"]'), 5000);

  } finally {
    await p.close();
    await h.stop();
  }
}

// A rebuild over 200 recordings: the line with its bar shows, then goes, and the status is asked again.
// Saves alone are indexed without the line.
async function rebuild({ browser, harnessPath }) {
  const tag = "[en]";
  const { h, p, main } = await startLibrary(browser, harnessPath, "en");
  try {
    await seed(h, { title: "Team round", recordedMs: daysAgo(2), category: "meeting", text: sentence(0), rawText: sentence(0), rulesText: sentence(0) });
    await reload(h);
    check(await visible(main.locator(".library-search-input"), 10000), `${tag} the search field shows`);
    await searchFor(main, "wort");
    await main.evaluate(() => {
      window.__sawPreparing = false;
      new MutationObserver(() => {
        if (document.querySelector(".search-preparing [role=progressbar]")) window.__sawPreparing = true;
      }).observe(document.body, { childList: true, subtree: true });
    });
    const statusBefore = (await calls(h, "search_status")).length;
    await h.control({ action: "seed_recording", vorgang: { title: "Bulk", recordedMs: daysAgo(20), category: "note" }, copies: 199 });
    await command(h, "search_rebuild");
    check(await until(() => main.evaluate(() => window.__sawPreparing), 30000), `${tag} the indexing line shows with its bar`);
    const line = await main.locator(".search-preparing span").first().innerText().catch(() => "");
    check(line === "" || line.startsWith(text("en", "search.preparing", { done: "", total: "" }).split("…")[0]), `${tag} the line reads "${line}"`);
    check(await until(async () => (await main.locator(".search-preparing").count()) === 0, 60000, 250), `${tag} the line goes once indexing ends`);
    check((await calls(h, "search_status")).length > statusBefore, `${tag} search_status is asked again`);
  } finally {
    await p.close();
    await h.stop();
  }
}

async function german({ browser, harnessPath, artifacts }) {
  const tag = "[de]";
  const { h, p, main } = await startLibrary(browser, harnessPath, "de");
  try {
    const segments = Array.from({ length: 4 }, (_, i) => ({ start: 60 * i + 5, end: 60 * i + 50, text: sentence(i) }));
    const whole = segments.map((s) => s.text).join(" ");
    await seed(h, { title: `${WORD} für das Jahr`, recordedMs: daysAgo(0), category: "note" });
    const places = await seed(h, { title: "Teamrunde", recordedMs: daysAgo(1), category: "meeting", segments, text: whole, rawText: whole, rulesText: whole });
    await reload(h);
    await until(async () => {
      const r = await h.invoke("main", "search_query", { text: WORD, filters: { rerank: false } });
      return r.ok && r.value.some((x) => x.sourceId === places && x.part === "content");
    }, 40000, 500);
    await searchFor(main, WORD);
    check(await visible(main.locator(".content-group"), 10000), `${tag} a content group shows`);
    check((await main.locator(".content-more").innerText()) === text("de", "search.more_places", { count: 1 }), `${tag} the more link in German`);
    await checkedShots(main, artifacts, "search-results-de", tag);
  } finally {
    await p.close();
    await h.stop();
  }
}

// Each part has its own harness and browser context: side by side, to keep the entry short.
// One CTest entry per part: behaviour and the rebuild in English, the German texts and screenshots.
export const parts = { en: behaviour, rebuild, de: german };

export async function run(ctx) {
  await Promise.all(Object.values(parts).map((part) => part(ctx)));
}
