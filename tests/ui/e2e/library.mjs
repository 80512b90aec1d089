// The library view against the real core: day groups, the type filter,
// folder and label scopes, sealed rows, selection and drag, live progress,
// the row menu, a deletion while the recording is processed, the search
// field's keys and the sidebar's hints. Behaviour in
// English, texts and screenshots in English and German.

import { check, settled, text, until, visible } from "./driver.mjs";
import { calls, checkedShots, command, daysAgo, reload, rowOf, seed, startLibrary } from "./libraryKit.mjs";
import { meeting } from "./recordingKit.mjs";

async function behaviour({ browser, harnessPath, artifacts }) {
  const tag = "[en]";
  const { h, p, main, menus } = await startLibrary(browser, harnessPath, "en");
  try {
    // An empty library: no search field, no type filter, the empty state.
    check(await visible(main.getByText(text("en", "library.empty_title")), 10000), `${tag} an empty library shows its empty state`);
    check((await main.locator(".library-search-input").count()) === 0, `${tag} an empty library has no search field`);
    check((await main.locator('[role="radiogroup"]').count()) === 0, `${tag} an empty library has no type filter`);
    await checkedShots(main, artifacts, "library-empty-en", tag);

    const work = (await command(h, "folder_create", { name: "Work", parentId: null })).id;
    const clients = (await command(h, "folder_create", { name: "Clients", parentId: work })).id;
    const vault = (await command(h, "folder_create", { name: "Vault", parentId: null })).id;
    const urgent = (await command(h, "label_create", { name: "Urgent", color: "red" })).id;
    const type = await command(h, "type_save", {
      input: { name: "Minutes", color: "violet", description: "", base: "meeting", triggers: [], labelId: null, folderId: null, instruction: "", autoTemplateId: null },
    });
    const ids = {
      today: await seed(h, { title: "Today note", recordedMs: daysAgo(0), category: "note", folderId: clients, labels: [urgent] }),
      yesterday: await seed(h, { title: "Yesterday meeting", recordedMs: daysAgo(1), category: "meeting", typeId: type.id, typeState: "manual" }),
      week: await seed(h, { title: "Four days dictation", recordedMs: daysAgo(4), category: "dictation", folderId: work }),
      older: await seed(h, { title: "Ten days note", recordedMs: daysAgo(10), category: "note", labels: [urgent] }),
      failed: await seed(h, { title: "Broken one", recordedMs: daysAgo(0) - 60000, category: "note", status: "error", errorCode: "E-ASR-01" }, 1),
      secret: await seed(h, { title: "Secret plan", recordedMs: daysAgo(0) - 120000, category: "note", folderId: vault, labels: [urgent] }),
    };
    await command(h, "folder_lock_set", { id: vault, password: "geheim1" });
    await command(h, "folders_lock_all");
    await reload(h);

    check(await until(async () => (await main.locator(".library-group").count()) === 4, 10000), `${tag} four day groups`);
    const headings = await main.locator(".library-group-title").allTextContents();
    check(
      JSON.stringify(headings) === JSON.stringify(["today", "yesterday", "week", "older"].map((d) => text("en", `library.group_${d}`))),
      `${tag} the groups in day order: ${JSON.stringify(headings)}`,
    );

    // The custom type's chip, the label chip; and the sealed row without either.
    // The types and labels come in answers of their own, which may follow the rows'.
    const chipShows = (id, name) => until(async () => (await rowOf(main, id).locator(".palette-chip").allInnerTexts()).includes(name), 10000);
    check(await chipShows(ids.yesterday, "Minutes"), `${tag} the custom type's chip shows`);
    check(await chipShows(ids.today, "Urgent"), `${tag} the label's chip shows`);
    const sealed = rowOf(main, ids.secret);
    check((await sealed.locator(".recording-row-title").innerText()) === text("en", "folders.sealed_title"), `${tag} the sealed row reads "Locked recording"`);
    check((await sealed.locator(".recording-row-lock").count()) === 1, `${tag} the sealed row shows the lock`);
    check((await sealed.locator(".palette-chip").count()) === 0, `${tag} the sealed row has no chips`);
    check((await sealed.getAttribute("draggable")) === "false", `${tag} the sealed row cannot be dragged`);
    const menuCount = menus.shown.length;
    await sealed.click({ button: "right" });
    await settled(main);
    check(menus.shown.length === menuCount || (menus.shown.at(-1) ?? []).length === 0, `${tag} the sealed row offers no menu`);
    // A click offers the folder's unlock; cancelled, the library stays.
    await sealed.locator(".recording-row-main").click({ force: true });
    const prompt = main.locator("dialog.kit-prompt[open]");
    check(await visible(prompt, 5000), `${tag} a click on the sealed row offers its folder's unlock`);
    await main.keyboard.press("Escape");
    check(await until(async () => (await prompt.count()) === 0, 5000), `${tag} the unlock can be cancelled`);
    check((await main.locator('[data-view="library"]').count()) === 1, `${tag} a cancelled unlock does not open the sealed row`);

    // Type filter: a built-in and a custom one, each logged.
    let from = (await h.dispatched()).length;
    await main.getByRole("radio", { name: text("en", "category.filter_note") }).click();
    const notes = await until(async () => {
      const rows = await main.locator(".recording-row").evaluateAll((els) => els.map((e) => e.dataset.id));
      return rows.length === 4 ? rows : null;
    });
    check(notes && !notes.includes(ids.yesterday) && !notes.includes(ids.week), `${tag} the note filter keeps the notes (${notes})`);
    check((await calls(h, "log_ui", from)).some(([, , a]) => a.action === "library.filter"), `${tag} the filter change logs "library.filter"`);
    from = (await h.dispatched()).length;
    await main.getByRole("radio", { name: "Minutes" }).click();
    const minutes = await until(async () => {
      const rows = await main.locator(".recording-row").evaluateAll((els) => els.map((e) => e.dataset.id));
      return rows.length === 1 ? rows : null;
    });
    check(minutes && minutes[0] === ids.yesterday, `${tag} the custom type filter keeps its recording`);
    const customLogged = await until(async () => (await calls(h, "log_ui", from)).some(([, , a]) => a.action === "library.filter"), 5000);
    check(customLogged, `${tag} the custom filter logs "library.filter"`);
    await main.getByRole("radio", { name: text("en", "category.filter_all") }).click();

    // Scopes: a folder holds its subfolder's recordings; a label holds its own.
    await main.locator(".libside-folder-name", { hasText: "Work" }).click();
    const inWork = await until(async () => {
      const rows = await main.locator(".recording-row").evaluateAll((els) => els.map((e) => e.dataset.id).sort());
      return rows.length === 2 ? rows : null;
    });
    check(JSON.stringify(inWork) === JSON.stringify([ids.today, ids.week].sort()), `${tag} the ancestor folder lists its subfolder's recording`);
    check((await main.locator(".kit-page-title").innerText()) === "Work", `${tag} the header names the folder`);
    await main.locator(`.libside-label[data-label-id="${urgent}"]`).click();
    const labelled = await until(async () => {
      const rows = await main.locator(".recording-row").evaluateAll((els) => els.map((e) => e.dataset.id).sort());
      return rows.length === 3 ? rows : null;
    });
    check(JSON.stringify(labelled) === JSON.stringify([ids.today, ids.older, ids.secret].sort()), `${tag} the label scope lists its recordings`);
    await main.locator(".libside-all").click();

    // Selection: Ctrl-click, Shift-click; a scope change empties it.
    await rowOf(main, ids.today).locator(".recording-row-main").click({ modifiers: ["Control"] });
    await rowOf(main, ids.week).locator(".recording-row-main").click({ modifiers: ["Shift"] });
    const selected = async () => main.locator(".recording-row-selected").evaluateAll((els) => els.map((e) => e.dataset.id));
    const range = await until(async () => ((await selected()).length >= 3 ? await selected() : null), 5000);
    check(range && range.includes(ids.yesterday) && range.includes(ids.week), `${tag} Shift-click selects the range (${range})`);
    const bulk = await main.locator(".library-bulk-count").innerText().catch(() => "");
    check(bulk === text("en", "folders.selected", { count: range?.length ?? 0 }), `${tag} the bulk bar counts the selection: ${bulk}`);
    await checkedShots(main, artifacts, "library-groups-bulk-en", tag);
    await main.locator(".libside-folder-name", { hasText: "Work" }).click();
    check(await until(async () => (await main.locator(".library-bulk").count()) === 0, 5000), `${tag} a scope change empties the selection`);
    await main.locator(".libside-all").click();

    // Three selected rows dragged onto a folder: one move with three ids.
    for (const id of [ids.today, ids.yesterday, ids.older]) await rowOf(main, id).locator(".recording-row-main").click({ modifiers: ["Control"] });
    from = (await h.dispatched()).length;
    await rowOf(main, ids.older).dragTo(main.locator(`.libside-folder[data-folder-id="${work}"]`));
    const moves = await until(async () => {
      const got = await calls(h, "vorgang_move", from);
      return got.length ? got : null;
    }, 5000);
    check(
      moves && moves.length === 1 && JSON.stringify([...moves[0][2].ids].sort()) === JSON.stringify([ids.today, ids.yesterday, ids.older].sort()) && moves[0][2].folderId === work,
      `${tag} three dragged rows move in one vorgang_move: ${JSON.stringify(moves)}`,
    );
    await main.locator(".library-bulk .library-link").last().click();

    // Live progress of a queued recording.
    const queued = await seed(h, { title: "Waiting", recordedMs: daysAgo(0) + 1000, status: "queued" });
    await reload(h);
    const status = rowOf(main, queued).locator(".recording-row-status");
    check(await until(async () => (await status.innerText().catch(() => "")).includes(text("en", "library.queued")), 10000), `${tag} a queued row reads "Queued"`);
    await h.emit("main", "vorgang-progress", { id: queued, phase: "asr", fraction: 0.426 });
    const phase = `${text("en", "phase.asr")} 43 %`;
    check(await until(async () => (await status.innerText().catch(() => "")).includes(phase), 5000), `${tag} the row reads "${phase}"`);
    check((await status.locator('[role="progressbar"]').getAttribute("aria-valuenow")) === "43", `${tag} the bar stands at 43 %`);

    // The row menu: process again (the real command's error), copy, delete.
    menus.next.push(text("en", "menu.retry"));
    await rowOf(main, ids.failed).click({ button: "right" });
    const retried = await until(async () => (await calls(h, "vorgang_reprocess")).length > 0, 5000);
    check(retried, `${tag} "Process again" runs vorgang_reprocess`);
    check(await visible(main.locator(".kit-toast-bad"), 10000), `${tag} its error shows as a toast`);
    menus.next.push(text("en", "security.menu.copy_transcript"));
    from = (await h.dispatched()).length;
    await rowOf(main, ids.week).click({ button: "right" });
    check(await until(async () => (await calls(h, "copy_text", from)).length === 1, 5000), `${tag} "Copy transcript" dispatches copy_text`);
    menus.next.push(text("en", "security.menu.delete"));
    await rowOf(main, ids.older).click({ button: "right" });
    await main.locator(".kit-confirm .kit-button-danger").click();
    check(await until(async () => (await rowOf(main, ids.older).count()) === 0, 10000), `${tag} a confirmed delete removes the row`);

    // The search field: Ctrl+K focuses it, Escape empties it.
    await main.locator(".kit-page-title").click();
    await main.keyboard.press("Control+k");
    check(await until(() => main.evaluate(() => document.activeElement?.classList.contains("library-search-input")), 5000), `${tag} Ctrl+K focuses the search field`);
    await main.keyboard.type("Plan");
    await main.keyboard.press("Escape");
    check((await main.locator(".library-search-input").inputValue()) === "", `${tag} Escape empties the search field`);
    check((await main.locator(".library-search-hint").innerText()) === "Ctrl+K", `${tag} the search hint reads Ctrl+K`);
    check((await main.locator(".ask-button-hint").innerText()) === "Ctrl+J", `${tag} the sidebar's ask hint reads Ctrl+J`);
    await checkedShots(main, artifacts, "library-sidebar-en", tag, ".library-sidebar");
  } finally {
    await p.close();
    await h.stop();
  }
}

async function german({ browser, harnessPath, artifacts }) {
  const tag = "[de]";
  const { h, p, main } = await startLibrary(browser, harnessPath, "de");
  try {
    await checkedShots(main, artifacts, "library-empty-de", tag);
    const folder = (await command(h, "folder_create", { name: "Kundenprojekte und Angebote", parentId: null })).id;
    await command(h, "label_create", { name: "Wiedervorlage", color: "teal" });
    const a = await seed(h, { title: "Besprechung mit der Geschäftsführung über das Jahresbudget", recordedMs: daysAgo(0), category: "meeting", folderId: folder });
    const b = await seed(h, { title: "Notiz", recordedMs: daysAgo(3), category: "note" });
    const c = await seed(h, { title: "Warten", recordedMs: daysAgo(0) + 1000, status: "queued" });
    await reload(h);
    check(await until(async () => (await main.locator(".recording-row").count()) === 3, 10000), `${tag} the rows show`);
    await h.emit("main", "vorgang-progress", { id: c, phase: "asr", fraction: 0.426 });
    const phase = `${text("de", "phase.asr")} 43 %`;
    check(await until(async () => (await rowOf(main, c).innerText()).includes(phase), 5000), `${tag} the row reads "${phase}"`);
    await rowOf(main, a).locator(".recording-row-main").click({ modifiers: ["Control"] });
    await rowOf(main, b).locator(".recording-row-main").click({ modifiers: ["Control"] });
    check((await main.locator(".library-bulk-count").innerText()) === text("de", "folders.selected", { count: 2 }), `${tag} the bulk bar in German`);
    check((await main.locator(".ask-button-hint").innerText()) === "Strg+J", `${tag} the sidebar's ask hint reads Strg+J`);
    check((await main.locator(".library-search-hint").innerText()) === "Strg+K", `${tag} the search hint reads Strg+K`);
    await checkedShots(main, artifacts, "library-groups-bulk-de", tag);
    await checkedShots(main, artifacts, "library-sidebar-de", tag, ".library-sidebar");
  } finally {
    await p.close();
    await h.stop();
  }
}

// A recording deleted while its summary is being refreshed stays deleted once the job ends.
async function deletedWhileProcessing({ browser, harnessPath }) {
  const tag = "[en]";
  const { h, p, main, menus } = await startLibrary(browser, harnessPath, "en");
  try {
    check(Array.isArray(await h.control({ action: "install_test_models" })), `${tag} the test models are installed`);
    // The reply streams slowly enough for the deletion to land while it runs.
    const pieces = ['{"title": "New", ', '"summary": ', '"Refreshed', " after", " the", " type", " change", '."}'];
    await h.control({ action: "script_llm", replies: [pieces], pauseMs: 1000 });
    const id = await seed(h, meeting());
    await reload(h);
    check(await visible(rowOf(main, id), 10000), `${tag} the recording is listed`);
    const from = JSON.parse((await h.request("GET", "/__bridge/events?from=0")).text).length;
    await command(h, "type_confirm", { id, typeId: "note" });
    check(await visible(rowOf(main, id).locator(".recording-row-status .kit-spinner"), 10000), `${tag} the row shows it processing`);

    menus.next.push(text("en", "security.menu.delete"));
    await rowOf(main, id).click({ button: "right" });
    await main.locator(".kit-confirm .kit-button-danger").click();
    check(await until(async () => (await rowOf(main, id).count()) === 0, 10000), `${tag} the processing row is deleted`);

    // The job's end is its "done" for the id.
    const ended = await until(async () => {
      const events = JSON.parse((await h.request("GET", `/__bridge/events?from=${from}`)).text);
      return events.some((e) => {
        if (e.event !== "vorgang-progress") return false;
        const payload = typeof e.payload === "string" ? JSON.parse(e.payload) : e.payload;
        return payload.id === id && payload.phase === "done";
      });
    }, 30000, 200);
    check(ended, `${tag} the summary job ends`);
    await reload(h);
    const listed = await command(h, "vorgaenge_list");
    check(!listed.some((row) => row.id === id), `${tag} the recording does not come back in the list`);
    check(!(await h.invoke("main", "vorgang_get", { id })).ok, `${tag} nor can it be opened`);
    check((await rowOf(main, id).count()) === 0, `${tag} nor does its row return`);
  } finally {
    await p.close();
    await h.stop();
  }
}

// Each run has its own harness and browser context: side by side, to keep the entry short.
export async function run(ctx) {
  await Promise.all([behaviour(ctx), german(ctx), deletedWhileProcessing(ctx)]);
}
