// Folders and labels in the library's sidebar against the real core: the
// dialogs, drag and drop of folders, password locks with the fake owner
// authentication, the ZIP export through the save dialog, deleting a folder
// and the organise menu of a row.

import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { check, settled, text, until, visible } from "./driver.mjs";
import { calls, checkedShots, command, daysAgo, reload, rowOf, seed, startLibrary, TZ } from "./libraryKit.mjs";
import { python } from "./recordingKit.mjs";

const T = (key, values) => text("en", key, values);

// Fills the open prompt (the one titled `title`, when given) and chooses `action`.
async function answerPrompt(main, values, action, title) {
  const dialog = title ? main.locator(".kit-prompt", { hasText: title }) : main.locator(".kit-prompt");
  await dialog.waitFor({ state: "visible", timeout: 15000 });
  const inputs = dialog.locator("input");
  for (let i = 0; i < values.length; i++) await inputs.nth(i).fill(values[i]);
  // Fills made while the dialog was still settling are checked, and made again when lost.
  for (let round = 0; round < 5; round++) {
    let same = true;
    for (let i = 0; i < values.length; i++) same &&= (await inputs.nth(i).inputValue()) === values[i];
    if (same) break;
    for (let i = 0; i < values.length; i++) await inputs.nth(i).fill(values[i]);
  }
  if (action) await dialog.getByRole("button", { name: action, exact: true }).click();
}

// Every error toast as it appears, in window.__toasts: the host keeps only a few at a time.
const keepBadToasts = (main) =>
  main.evaluate(() => {
    window.__toasts = [];
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          if (!(n instanceof Element)) continue;
          for (const t of [n, ...n.querySelectorAll("*")]) if (t.classList?.contains("kit-toast-text") && t.closest(".kit-toast-bad")) window.__toasts.push(t.textContent);
        }
      }
    }).observe(document.body, { childList: true, subtree: true });
  });

const folderRow = (main, id) => main.locator(`.libside-folder[data-folder-id="${id}"]`);
const listFolders = async (h) => (await command(h, "folders_list")).folders;
const toastText = (main, tone) => main.locator(`.kit-toast-${tone} .kit-toast-text`).last().innerText().catch(() => "");

// A sealed folder with a recording of its own, in `language`: a wrong password
// names the folder in a labelled field's prompt, its toast goes once the right
// one opens it; a click on the recording in the list offers the unlock, then opens it.
async function unlockTexts(h, main, language, { id, name, password, recording, title }) {
  const tag = `[${language}]`;
  const t = (key, values) => text(language, key, values);
  const sealed = async () => {
    await command(h, "folders_lock_all");
    await reload(h);
    await main.locator(".libside-all").click();
    return until(async () => (await folderRow(main, id).locator(".libside-lock-sealed").count()) === 1, 5000);
  };
  check(await sealed(), `${tag} the folder is sealed`);
  await main.locator(".libside-folder-name", { hasText: name }).click();
  const prompt = main.locator(".kit-prompt", { hasText: t("folders.unlock_title", { name }) });
  check(await visible(prompt.getByLabel(t("folders.password")), 15000), `${tag} the unlock prompt names the folder and labels its field "${t("folders.password")}"`);
  await answerPrompt(main, ["falsch"], t("folders.unlock"), t("folders.unlock_title", { name }));
  const wrong = main.locator(".kit-toast-bad", { hasText: t("folders.wrong_password", { name }) });
  check(await visible(wrong, 5000), `${tag} a wrong password says "${t("folders.wrong_password", { name })}"`);
  await main.locator(".libside-folder-name", { hasText: name }).click();
  await answerPrompt(main, [password], t("folders.unlock"), t("folders.unlock_title", { name }));
  check(await until(async () => (await main.locator(".kit-page-title").innerText()) === name, 5000), `${tag} the right one opens the folder`);
  check(await until(async () => (await wrong.count()) === 0, 5000), `${tag} and the wrong password's toast goes`);

  check(await sealed(), `${tag} the folder is sealed again`);
  const row = rowOf(main, recording);
  check(await visible(row, 10000), `${tag} the locked folder's recording is listed`);
  await row.locator(".recording-row-main").click();
  await answerPrompt(main, [password], t("folders.unlock"), t("folders.unlock_title", { name }));
  check(await visible(main.locator(".recording-view"), 10000), `${tag} clicking it offers the unlock, then opens it`);
  check((await main.locator(".recording-title").inputValue()) === title, `${tag} the recording itself`);
  await main.locator(".recording-back").click();
  check(await visible(main.locator(".libside-all"), 5000), `${tag} back in the library`);
}

// The sidebar: folders, a subfolder and a label through the dialogs, drag and drop of folders.
async function behaviour({ browser, harnessPath, artifacts }) {
  const tag = "[en]";
  const { h, p, main, menus } = await startLibrary(browser, harnessPath, "en", { clock: {} });
  try {
    // Folder, subfolder and label through the dialogs; the sidebar follows "folders-changed".
    await main.locator(".libside-heading .libside-add").first().click();
    await answerPrompt(main, ["Projects"], T("folders.create"));
    check(await visible(main.locator(".libside-folder-name", { hasText: "Projects" }), 5000), `${tag} the new folder shows in the sidebar`);
    const projects = (await listFolders(h)).find((f) => f.name === "Projects").id;
    menus.next.push(T("folders.new_sub_ellipsis"));
    await folderRow(main, projects).click({ button: "right" });
    await answerPrompt(main, ["Drafts"], T("folders.create"));
    check(await visible(main.locator(".libside-folder-name", { hasText: "Drafts" }), 5000), `${tag} the subfolder shows under its expanded parent`);
    const drafts = (await listFolders(h)).find((f) => f.name === "Drafts");
    check(drafts && drafts.parentId === projects, `${tag} the subfolder sits in its parent`);
    await main.locator(".libside-heading .libside-add").last().click();
    await answerPrompt(main, ["Later"], T("folders.create"));
    check(await visible(main.locator(".libside-label", { hasText: "Later" }), 5000), `${tag} the new label shows`);
    const labels = (await command(h, "folders_list")).labels;
    check(labels.length === 1 && labels[0].color !== "slate", `${tag} a new label's colour is not slate (${labels[0]?.color})`);
    await command(h, "folder_create", { name: "Outside", parentId: null });
    check(await visible(main.locator(".libside-folder-name", { hasText: "Outside" }), 5000), `${tag} a folder made elsewhere shows on "folders-changed"`);

    // A folder dialog, for the screenshots.
    await main.locator(".libside-heading .libside-add").first().click();
    await answerPrompt(main, ["Ein ziemlich langer Ordnername"], null);
    await checkedShots(main, artifacts, "folders-dialog-en", tag, ".kit-prompt");
    await main.locator(".kit-prompt").getByRole("button", { name: T("common.cancel") }).click();

    // Drag and drop of folders.
    let from = (await h.dispatched()).length;
    await folderRow(main, projects).dragTo(folderRow(main, projects));
    await settled(main);
    check((await calls(h, "folder_move", from)).length === 0, `${tag} a folder dropped on itself does nothing`);
    await folderRow(main, projects).dragTo(folderRow(main, drafts.id));
    check(await visible(main.locator(".kit-toast-bad"), 5000), `${tag} a move into its own subtree shows the core's error: ${await toastText(main, "bad")}`);
    await folderRow(main, drafts.id).dragTo(main.locator(".libside-zone"));
    check(await until(async () => (await listFolders(h)).find((f) => f.id === drafts.id)?.parentId === null, 5000), `${tag} a folder dropped on "All recordings" becomes a top folder`);
    await command(h, "folder_move", { id: drafts.id, parentId: projects });

    // A collapsed folder opens after 600 ms under a drag; leaving every target keeps the pending expansion.
    await until(async () => (await main.locator(".libside-folder-name", { hasText: "Drafts" }).count()) === 1, 5000);
    await folderRow(main, projects).locator(".libside-expand").click();
    check(await until(async () => (await main.locator(".libside-folder-name", { hasText: "Drafts" }).count()) === 0, 3000), `${tag} the folder is collapsed`);
    const outside = (await listFolders(h)).find((f) => f.name === "Outside").id;
    const box = async (id) => folderRow(main, id).boundingBox();
    await p.context.clock.pauseAt(Date.now() + 1000);
    const src = await box(outside);
    const dst = await box(projects);
    await main.mouse.move(src.x + 20, src.y + src.height / 2);
    await main.mouse.down();
    await main.mouse.move(dst.x + 30, dst.y + dst.height / 2, { steps: 4 });
    await main.mouse.move(dst.x + 40, dst.y + dst.height / 2);
    await p.context.clock.runFor(590);
    const early = await main.locator(".libside-folder-name", { hasText: "Drafts" }).count();
    await main.mouse.move(dst.x + 400, dst.y + 300);
    await p.context.clock.runFor(40);
    const late = await main.locator(".libside-folder-name", { hasText: "Drafts" }).count();
    await main.keyboard.press("Escape");
    await main.mouse.up();
    await p.context.clock.resume();
    check(early === 0 && late === 1, `${tag} 600 ms under a drag expand the folder, leaving the targets keeps the timer (${early} → ${late})`);
  } finally {
    await p.close();
    await h.stop();
  }
}

// Locks: refused passwords, the owner's login password, "Forgot password?", the unlock
// texts and the waiting period after wrong passwords.
async function locks({ browser, harnessPath }) {
  const tag = "[en]";
  const { h, p, main, menus } = await startLibrary(browser, harnessPath, "en");
  try {
    await keepBadToasts(main);
    const projects = (await command(h, "folder_create", { name: "Projects", parentId: null })).id;
    check(await visible(folderRow(main, projects), 5000), `${tag} the folder shows in the sidebar`);

    // Locks: refused before any command, then set.
    let from = (await h.dispatched()).length;
    menus.next.push(T("folders.lock_ellipsis"));
    await folderRow(main, projects).click({ button: "right" });
    await answerPrompt(main, ["abc", "abc"], T("folders.lock_confirm"));
    check(await until(async () => (await toastText(main, "bad")) === T("folders.password_short"), 5000), `${tag} a short password is refused`);
    menus.next.push(T("folders.lock_ellipsis"));
    await folderRow(main, projects).click({ button: "right" });
    await answerPrompt(main, ["geheim1", "geheim2"], null);
    check(await main.locator(".kit-prompt").getByRole("button", { name: T("folders.lock_confirm"), exact: true }).isDisabled(), `${tag} mismatching passwords cannot be confirmed`);
    await main.locator(".kit-prompt").getByRole("button", { name: T("common.cancel") }).click();
    check((await calls(h, "folder_lock_set", from)).length === 0, `${tag} no lock command ran for refused passwords`);
    menus.next.push(T("folders.lock_ellipsis"));
    await folderRow(main, projects).click({ button: "right" });
    await answerPrompt(main, ["geheim1", "geheim1"], T("folders.lock_confirm"));
    check(await until(async () => (await toastText(main, "ok")) === T("folders.locked_done"), 5000), `${tag} the folder is locked`);
    await command(h, "folders_lock_all");
    check(await until(async () => (await listFolders(h)).find((f) => f.id === projects)?.sealed === true, 5000), `${tag} the folder is sealed`);
    await until(async () => (await folderRow(main, projects).locator(".libside-lock-sealed").count()) === 1, 5000);

    // The owner's login password, no and yes.
    await h.control({ action: "auth", accept: false });
    await main.locator(".libside-folder-name", { hasText: "Projects" }).click();
    const refusedFrom = await main.evaluate(() => window.__toasts.length);
    await answerPrompt(main, [], T("folders.touch_id"));
    const refused = await until(async () => (await main.evaluate(() => window.__toasts)).slice(refusedFrom).at(-1), 5000);
    const stillSealed = (await listFolders(h)).find((f) => f.id === projects)?.sealed === true;
    check(refused && stillSealed, `${tag} a refused owner check keeps the folder closed: ${refused}`);
    check(await visible(main.locator(".kit-toast-bad", { hasText: T("folders.owner_refused", { name: "Projects" }) }), 5000), `${tag} and says so, naming the folder`);
    await h.control({ action: "auth", accept: true });
    await main.locator(".libside-folder-name", { hasText: "Projects" }).click();
    await answerPrompt(main, [], T("folders.touch_id"));
    check(await until(async () => (await main.locator(".kit-page-title").innerText()) === "Projects", 5000), `${tag} "${T("folders.touch_id")}" opens the folder`);
    check((await calls(h, "folder_unlock_owner")).length === 2, `${tag} both tries ran folder_unlock_owner`);

    // Forgot password: a new one after the owner check.
    await command(h, "folders_lock_all");
    await main.locator(".libside-all").click();
    // Only a sealed folder asks for its password when clicked.
    check(await until(async () => (await folderRow(main, projects).locator(".libside-lock-sealed").count()) === 1, 15000), `${tag} the folder is sealed again`);
    await main.locator(".libside-folder-name", { hasText: "Projects" }).click();
    await answerPrompt(main, [], T("folders.forgot"));
    await answerPrompt(main, ["neues1", "neues1"], T("folders.lock_confirm"), T("folders.reset_title", { name: "Projects" }));
    check(await until(async () => (await toastText(main, "ok")) === T("folders.reset_done"), 5000), `${tag} "Forgot password?" sets a new one`);

    const inside = await seed(h, { title: "Inside talk", recordedMs: daysAgo(0), folderId: projects, text: "drin", rawText: "drin", rulesText: "drin" });
    await unlockTexts(h, main, "en", { id: projects, name: "Projects", password: "neues1", recording: inside, title: "Inside talk" });

    // Wrong passwords: the error text, then the waiting period.
    await command(h, "folders_lock_all");
    await until(async () => (await folderRow(main, projects).locator(".libside-lock-sealed").count()) === 1, 5000);
    let first = "";
    let waited = false;
    for (let i = 0; i < 8 && !waited; i++) {
      const seen = await main.evaluate(() => window.__toasts.length);
      await main.locator(".libside-folder-name", { hasText: "Projects" }).click();
      await answerPrompt(main, ["falsch"], T("folders.unlock"), T("folders.unlock_title", { name: "Projects" }));
      const shown = await until(async () => {
        const all = await main.evaluate(() => window.__toasts);
        return all.length > seen ? all.at(-1) : null;
      }, 5000);
      if (i === 0) first = shown ?? "";
      waited = shown === T("folders.wait");
    }
    check(first === T("folders.wrong_password", { name: "Projects" }), `${tag} a wrong password shows the error text: ${first}`);
    check(waited, `${tag} repeated failures show "${T("folders.wait")}"`);
    await main.locator(".libside-folder-name", { hasText: "Projects" }).click();
    await main.locator(".kit-prompt").getByRole("button", { name: T("common.cancel") }).click();
  } finally {
    await p.close();
    await h.stop();
  }
}

// The ZIP export of a folder through the save dialog, the organise menu of a row, and
// deleting folders with and without their recordings.
async function exports({ browser, harnessPath, artifacts }) {
  const tag = "[en]";
  const { h, p, main, menus, dialogs } = await startLibrary(browser, harnessPath, "en");
  const scratch = mkdtempSync(path.join(tmpdir(), "dovar-folders-"));
  try {
    const outside = (await command(h, "folder_create", { name: "Outside", parentId: null })).id;
    await command(h, "label_create", { name: "Later", color: "amber" });
    const labels = (await command(h, "folders_list")).labels;

    // ZIP export of a folder with two recordings.
    const zipFolder = (await command(h, "folder_create", { name: "Export", parentId: null })).id;
    // The stored text of the first reads differently from its segments, which the view shows.
    const a = await seed(h, {
      title: "Erste Aufnahme", recordedMs: daysAgo(1), folderId: zipFolder, text: "Hello world hello world.", rawText: "hello world hello world", rulesText: "Hello world hello world.",
      segments: [{ start: 0, end: 2, text: "Hello world.", words: [0, 1] }, { start: 2, end: 4, text: "Hello world.", words: [2, 3] }],
    }, 20);
    const b = await seed(h, { title: "Zweite Aufnahme", recordedMs: daysAgo(2), folderId: zipFolder, text: "zwei", rawText: "zwei", rulesText: "zwei" }, 20);
    await reload(h);
    await main.evaluate(() => {
      window.__sawZip = false;
      new MutationObserver(() => {
        if (document.querySelector(".libside-zip [role=progressbar]")) window.__sawZip = true;
      }).observe(document.body, { childList: true, subtree: true });
    });
    const target = path.join(scratch, "export.zip");
    dialogs.answers.push(target);
    menus.next.push(T("folders.export_ellipsis"));
    await until(async () => (await folderRow(main, zipFolder).count()) === 1, 5000);
    await folderRow(main, zipFolder).click({ button: "right" });
    await answerPrompt(main, [], T("folders.export_with_text"));
    const done = await until(async () => (await toastText(main, "ok")).startsWith("2 "), 30000);
    check(done, `${tag} the export ends with its toast: ${await toastText(main, "ok")}`);
    const reveal = await main.locator(".kit-toast-ok .kit-toast-action").last().innerText().catch(() => "");
    check(reveal === T("entry.reveal"), `${tag} the toast offers "${T("entry.reveal")}" (${reveal})`);
    check(dialogs.save.at(-1)?.filters?.[0]?.extensions?.[0] === "zip", `${tag} the save dialog filters ZIP files`);
    check(statSync(target, { throwIfNoEntry: false })?.size > 0, `${tag} folder_export_zip wrote the file`);
    let tested = "";
    try {
      tested = execFileSync("unzip", ["-t", target], { encoding: "utf8" });
    } catch (e) {
      tested = String(e.stdout ?? e);
    }
    check(/No errors detected/.test(tested), `${tag} unzip -t passes`);
    const names = execFileSync("zipinfo", ["-1", target], { encoding: "utf8" }).split("\n").filter(Boolean);
    const audio = names.filter((n) => /\.(wav|m4a|flac|mp3|ogg)$/i.test(n));
    const texts = names.filter((n) => n.endsWith(".txt"));
    check(audio.length === 2 && texts.length === 2, `${tag} two audio and two text entries (${names})`);
    check(["Erste Aufnahme", "Zweite Aufnahme"].every((t) => names.some((n) => n.includes(t))), `${tag} the entries name the seeded recordings`);
    const firstText = execFileSync("unzip", ["-p", target, texts.find((n) => n.includes("Erste"))], { encoding: "utf8" });
    const shown = await command(h, "transcript_text", { id: a, options: { format: "txt", timestamps: false, speakers: false } });
    check(firstText === "Hello world. Hello world." && firstText === shown, `${tag} the transcript entry holds the text as the view shows it: ${JSON.stringify(firstText)}`);
    check(execFileSync("unzip", ["-p", target, texts.find((n) => n.includes("Zweite"))], { encoding: "utf8" }) === "zwei", `${tag} a recording without segments has its stored text`);
    // Each entry carries its recording's local time, not the format's zero of 1980-01-01.
    const stamps = JSON.parse(python("import zipfile,sys,json; print(json.dumps({i.filename: '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time for i in zipfile.ZipFile(sys.argv[1]).infolist()}))", target));
    const local = (ms) => new Date(ms).toLocaleString("sv-SE", { timeZone: TZ });
    const wrongStamps = names.filter((n) => stamps[n] !== local(n.includes("Erste") ? daysAgo(1) : daysAgo(2)));
    check(wrongStamps.length === 0, `${tag} every entry is dated by its recording (${local(daysAgo(1))}, ${local(daysAgo(2))}): ${JSON.stringify(stamps)}`);
    check(await main.evaluate(() => window.__sawZip), `${tag} the sidebar showed the export's progress bar`);

    // The organise menu of a row: move and label.
    await main.locator(".libside-all").click();
    const from = (await h.dispatched()).length;
    menus.next.push("Outside");
    await rowOf(main, a).click({ button: "right" });
    const moved = await until(async () => (await calls(h, "vorgang_move", from)).at(-1), 5000);
    check(moved && moved[2].folderId === outside && JSON.stringify(moved[2].ids) === JSON.stringify([a]), `${tag} the row menu moves the recording: ${JSON.stringify(moved)}`);
    menus.next.push("Later");
    await rowOf(main, a).click({ button: "right" });
    const labelled = await until(async () => (await calls(h, "vorgang_labels", from)).at(-1), 5000);
    check(labelled && JSON.stringify(labelled[2]) === JSON.stringify({ add: [labels[0].id], ids: [a], remove: [] }), `${tag} the row menu adds the label: ${JSON.stringify(labelled)}`);

    // Deleting folders: keeping, then deleting their recordings.
    menus.next.push(T("folders.delete_ellipsis"));
    await folderRow(main, outside).click({ button: "right" });
    await answerPrompt(main, [], T("folders.delete_keep"));
    check(await until(async () => !(await listFolders(h)).some((f) => f.id === outside), 5000), `${tag} the folder is deleted`);
    check((await command(h, "vorgaenge_list")).some((e) => e.id === a), `${tag} its recording is kept`);
    menus.next.push(T("folders.delete_ellipsis"));
    await folderRow(main, zipFolder).click({ button: "right" });
    await answerPrompt(main, [], T("folders.delete_all"));
    await main.locator(".kit-confirm .kit-button-danger").click();
    check(await until(async () => !(await command(h, "vorgaenge_list")).some((e) => e.id === b), 5000), `${tag} deleting with its recordings removes them`);
    await checkedShots(main, artifacts, "folders-sidebar-en", tag, ".library-sidebar");
  } finally {
    rmSync(scratch, { recursive: true, force: true });
    await p.close();
    await h.stop();
  }
}

async function german({ browser, harnessPath, artifacts }) {
  const tag = "[de]";
  const { h, p, main, menus } = await startLibrary(browser, harnessPath, "de");
  try {
    const top = (await command(h, "folder_create", { name: "Kundenprojekte und Angebote", parentId: null })).id;
    await command(h, "folder_create", { name: "Entwürfe", parentId: top });
    await command(h, "label_create", { name: "Wiedervorlage", color: "teal" });
    const meeting = await seed(h, { title: "Besprechung", recordedMs: daysAgo(0), folderId: top });
    await reload(h);
    await until(async () => (await folderRow(main, top).count()) === 1, 5000);
    await folderRow(main, top).locator(".libside-expand").click();
    await checkedShots(main, artifacts, "folders-sidebar-de", tag, ".library-sidebar");
    menus.next.push(text("de", "folders.lock_ellipsis"));
    await folderRow(main, top).click({ button: "right" });
    await answerPrompt(main, ["geheim1", "geheim1"], null);
    await checkedShots(main, artifacts, "folders-dialog-de", tag, ".kit-prompt");
    await main.locator(".kit-prompt").getByRole("button", { name: text("de", "folders.lock_confirm"), exact: true }).click();
    check(await until(async () => (await toastText(main, "ok")) === text("de", "folders.locked_done"), 5000), `${tag} the folder is locked`);
    await unlockTexts(h, main, "de", { id: top, name: "Kundenprojekte und Angebote", password: "geheim1", recording: meeting, title: "Besprechung" });
  } finally {
    await p.close();
    await h.stop();
  }
}

// Each part has its own harness and browser context: side by side, to keep the entry short.
// One CTest entry per part: the sidebar, locks and export in English, the German texts and screenshots.
export const parts = { en: behaviour, locks, export: exports, de: german };

export async function run(ctx) {
  await Promise.all(Object.values(parts).map((part) => part(ctx)));
}
