// The knowledge view's frame against the real core: the introduction while the
// feature is off and its questions, switching it on until the full view, the
// tour once and remembered across a reload, a list tab's keys and panel,
// and the Markdown export into a folder chosen in the folder dialog, once and
// then kept in sync by the worker. German: the
// introduction, the questions, the export dialog, light and dark, and the
// question before a folder is linked.

import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { check, openPages, startHarness, text, until, visible } from "./driver.mjs";
import { calls, checkedShots, command, seed, TZ } from "./libraryKit.mjs";

const TOUR_KEY = "dovar.brain.tour-done";

async function seedMeetings(h) {
  const ids = [];
  for (const title of ["Harbour walk", "Budget meeting"]) {
    const body = `${title}: Anna and Jonas agreed on the ${title.toLowerCase()} schedule and the costs for next month.`;
    ids.push(await seed(h, { title, category: "meeting", text: body, rawText: body, rulesText: body }));
  }
  return ids;
}

// The Markdown notes below `folder` by their paths inside it.
function markdownNotes(folder) {
  const found = [];
  const walk = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      if (e.isDirectory()) walk(path.join(dir, e.name));
      else if (e.name.endsWith(".md")) found.push(path.relative(folder, path.join(dir, e.name)));
    }
  };
  walk(folder);
  return found.sort();
}

async function behaviour({ browser, harnessPath, artifacts }) {
  const tag = "[en]";
  const t = (key, values) => text("en", key, values);
  const h = await startHarness(harnessPath, "en", { env: { TZ } });
  const folder = mkdtempSync(path.join(tmpdir(), "dovar-brain-export-"));
  const p = await openPages(browser, h, {
    pill: false,
    context: { timezoneId: TZ },
    shellAnswers: {
      "dialog.open": () => folder,
    },
  });
  const main = p.main;
  try {
    const [harbour] = await seedMeetings(h);
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    await h.emit("main", "navigate", "brain");

    // ---- off: the introduction and its questions ----
    const intro = main.locator(".brain-intro");
    check(await visible(intro, 60000), `${tag} off shows the introduction`);
    check(await visible(intro.getByRole("button", { name: t("brain.intro.activate") }), 3000), `${tag} with the activate button`);
    await intro.getByRole("button", { name: `${t("brain.intro.more")} ›` }).click();
    const questions = main.locator("dialog[open]");
    check(await visible(questions.getByText(t("brain.more.title")), 5000), `${tag} the link opens the questions`);
    check(await visible(questions.getByText(t("brain.more.q_tech")), 3000), `${tag} the questions end with the technical one`);
    await questions.getByRole("button", { name: t("common.close") }).click();
    check(await until(async () => (await main.locator("dialog[open]").count()) === 0, 5000), `${tag} Close closes the questions`);

    // ---- on: brain_enable, then the full view once the first pass is done ----
    const from = (await h.dispatched()).length;
    await intro.getByRole("button", { name: t("brain.intro.activate") }).click();
    check(await until(async () => (await calls(h, "brain_enable", from)).length === 1, 5000), `${tag} activating sends brain_enable`);
    check(await visible(main.locator(".brain-view .galaxy-view"), 90000), `${tag} the view moves on to the galaxy by itself`);

    // ---- the tour: once, and remembered across a reload ----
    const tour = main.locator(".brain-tour-card");
    check(await visible(tour, 30000), `${tag} the tour shows the first time`);
    for (let step = 1; step <= 3; step++) {
      check(await visible(tour.getByText(t("brain.tour.step", { step, total: 3 })), 10000), `${tag} tour step ${step}`);
      await tour.getByRole("button", { name: step === 3 ? t("brain.tour.done") : t("brain.tour.next") }).click();
    }
    check(await until(async () => (await tour.count()) === 0, 5000), `${tag} finishing closes the tour`);
    check((await main.evaluate((k) => localStorage.getItem(k), TOUR_KEY)) === "1", `${tag} the tour is marked done`);
    await main.reload({ timeout: 60000 });
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is back after the reload`);
    await h.emit("main", "navigate", "brain");
    check(await visible(main.locator(".galaxy-view"), 60000), `${tag} the galaxy shows after the reload`);
    check(await until(async () => (await main.locator(".brain-tour-card").count()) === 0, 2000, 200) && (await main.locator(".brain-tour-card").count()) === 0, `${tag} no tour after the reload`);

    // ---- a list tab with the keys ----
    await main.getByRole("tab", { name: new RegExp(t("brain.tabs.topics")) }).click();
    const list = main.locator(".brain-list");
    check(await visible(list, 10000), `${tag} the topics tab shows its list`);
    const rows = list.locator('[role="option"]');
    if ((await rows.count()) >= 2) {
      await list.locator('[role="listbox"]').focus();
      await main.keyboard.press("ArrowDown");
      await main.keyboard.press("ArrowDown");
      check(await until(async () => (await list.locator('[role="option"][aria-selected="true"]').count()) === 1, 3000), `${tag} the arrow keys select a row`);
      check(await visible(main.locator(".brain-profile"), 5000), `${tag} the selected row's profile opens`);
      check(await list.evaluate((el) => el.classList.contains("has-profile")), `${tag} the list makes room for it`);
      await list.locator('[role="option"][aria-selected="true"]').click();
      check(await until(async () => !(await list.evaluate((el) => el.classList.contains("has-profile"))), 3000), `${tag} deselecting frees the room`);
    } else {
      check(await visible(list.getByText(t("brain.lists.empty")), 5000), `${tag} an empty list says so`);
    }

    // ---- the export writes Markdown files into the chosen folder ----
    const dialog = main.locator("dialog[open]");
    // The folder comes from a folder dialog, granted as the GTK shell grants it.
    const exportInto = async (sync, what) => {
      await main.getByRole("button", { name: t("brain.export.action") }).click();
      check(await visible(dialog.getByText(t("brain.export.title")).first(), 5000), `${tag} ${what}: the export dialog opens`);
      await dialog.getByRole("button", { name: t("brain.export.choose") }).click();
      check(await visible(dialog.getByText(folder), 5000), `${tag} ${what}: the chosen folder shows`);
      if (sync) await dialog.getByRole("switch", { name: t("brain.export.sync") }).click();
      await dialog.getByRole("button", { name: t("brain.export.run") }).click();
      const closed = await until(async () => (await main.locator("dialog[open]").count()) === 0, 30000);
      const toasts = closed ? [] : await main.locator('[role="alert"], [role="status"]').allInnerTexts();
      check(closed, `${tag} ${what}: the dialog closes once exported ${JSON.stringify(toasts)}`);
    };
    await main.getByRole("button", { name: t("brain.export.action") }).click();
    check(await visible(dialog.getByText(t("brain.export.title")).first(), 5000), `${tag} the export dialog opens`);
    check(await dialog.getByRole("button", { name: t("brain.export.run") }).isDisabled(), `${tag} export waits for a folder`);
    await main.keyboard.press("Escape");
    check(await until(async () => (await main.locator("dialog[open]").count()) === 0, 5000), `${tag} Escape closes the export dialog`);
    await exportInto(false, "once");
    const notes = markdownNotes(folder);
    const harbourNote = notes.find((n) => n.endsWith("Harbour walk.md"));
    check(harbourNote !== undefined, `${tag} the export wrote the recordings' notes: ${JSON.stringify(notes)}`);
    const sent = await calls(h, "knowledge_export_obsidian");
    check(sent.length === 1 && sent[0][2].path === folder && sent[0][2].sync === false, `${tag} knowledge_export_obsidian got the folder: ${JSON.stringify(sent[0]?.[2])}`);

    // Kept in sync: the worker follows a renamed recording into the folder by itself.
    const own = path.join(folder, "own note.md");
    writeFileSync(own, "# Mine\n");
    await exportInto(true, "in sync");
    await command(h, "vorgang_update", { id: harbour, title: "Harbour tour", text: "Harbour tour: Anna and Jonas agreed on the harbour tour schedule." });
    const renamed = await until(() => {
      const now = markdownNotes(folder);
      return now.some((n) => n.endsWith("Harbour tour.md")) && !now.includes(harbourNote) ? now : null;
    }, 90000, 250);
    check(renamed !== null, `${tag} the worker's export follows the rename: ${JSON.stringify(markdownNotes(folder))}`);
    check(readFileSync(own, "utf8") === "# Mine\n", `${tag} the user's own note stays`);
  } finally {
    await p.close();
    await h.stop();
    rmSync(folder, { recursive: true, force: true });
  }
}

async function german({ browser, harnessPath, artifacts }) {
  const tag = "[de]";
  const t = (key, values) => text("de", key, values);
  const h = await startHarness(harnessPath, "de", { env: { TZ } });
  const notes = mkdtempSync(path.join(tmpdir(), "dovar-brain-link-"));
  const p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ }, shellAnswers: { "dialog.open": () => notes } });
  const main = p.main;
  try {
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    await main.evaluate((k) => localStorage.setItem(k, "1"), TOUR_KEY);
    await h.emit("main", "navigate", "brain");
    check(await visible(main.locator(".brain-intro"), 60000), `${tag} the introduction shows`);
    await checkedShots(main, artifacts, "brain-intro-de", tag);
    await main.getByRole("button", { name: `${t("brain.intro.more")} ›` }).click();
    check(await visible(main.locator("dialog[open]"), 5000), `${tag} the questions open`);
    await checkedShots(main, artifacts, "brain-questions-de", tag, "dialog[open]");
    await main.keyboard.press("Escape");
    await command(h, "brain_enable", {});
    check(await visible(main.locator(".brain-view"), 90000), `${tag} the full view comes`);
    await main.getByRole("button", { name: t("brain.export.action") }).click();
    check(await visible(main.locator("dialog[open]"), 5000), `${tag} the export dialog opens`);
    await checkedShots(main, artifacts, "brain-export-de", tag, "dialog[open]");
    await main.keyboard.press("Escape");
    await until(async () => (await main.locator("dialog[open]").count()) === 0, 5000);
    // Linking a folder asks first, naming the folder and its path.
    await main.getByRole("tab", { name: new RegExp(t("brain.tabs.documents")) }).click();
    await main.getByRole("button", { name: t("brain.documents.link") }).click();
    const name = path.basename(notes);
    const confirm = main.locator("dialog[open]", { hasText: t("brain.documents.link_title", { name }) });
    check(await visible(confirm, 5000), `${tag} linking asks "${t("brain.documents.link_title", { name })}"`);
    check((await confirm.innerText()).includes(t("brain.documents.link_body", { path: notes })), `${tag} and names its path`);
    await main.keyboard.press("Escape");
    check(await until(async () => (await main.locator("dialog[open]").count()) === 0, 5000), `${tag} Escape leaves it unlinked`);
  } finally {
    await p.close();
    await h.stop();
    rmSync(notes, { recursive: true, force: true });
  }
}

// Each language is a CTest entry of its own.
export const parts = { en: behaviour, de: german };

export async function run(ctx) {
  await Promise.all([behaviour(ctx), german(ctx)]);
}
