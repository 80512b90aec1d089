// The documents and duplicates tabs against the real core: a drop takes only
// Markdown files, a linked folder with files only in two subfolders shows two
// roots and unlinking them removes its documents, the preview leaves the front
// matter out, an identical and a near copy make a group with their shares,
// "why" marks the changed word on both sides, delete asks first, include is
// sent for the copy, make base swaps the original and delete removes a copy.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { check, openPages, startHarness, text, until, visible } from "./driver.mjs";
import { calls, checkedShots, command, seed, TZ } from "./libraryKit.mjs";

const NOTE = [
  "---",
  "title: Harbour notes",
  "secret: front matter stays out",
  "---",
  "# Harbour notes",
  "",
  "The harbour walk starts at the old lighthouse and follows the pier.",
  "",
  ...Array.from({ length: 40 }, (_, i) => `Line ${i + 1} about boats, nets and the tide.`),
  "",
  "## Budget",
  "",
  "The budget for the walk is small.",
  "",
].join("\n");

const LONG = Array.from({ length: 30 }, (_, i) => `Paragraph ${i + 1}: the garden plan needs roses, tulips and a new fence near the shed.`).join("\n\n");

// The knowledge view on its documents tab, with the files the checks use.
async function openDocuments({ browser, harnessPath }) {
  const tag = "[en]";
  const t = (key, values) => text("en", key, values);
  const h = await startHarness(harnessPath, "en", { env: { TZ } });
  const files = mkdtempSync(path.join(tmpdir(), "dovar-brain-docs-"));
  const linked = path.join(files, "linked");
  for (const sub of ["alpha", "beta"]) mkdirSync(path.join(linked, sub), { recursive: true });
  writeFileSync(path.join(linked, "alpha", "one.md"), "# One\n\nThe first linked note about the school trip.\n");
  writeFileSync(path.join(linked, "beta", "two.md"), "# Two\n\nThe second linked note about the roof repair.\n");
  writeFileSync(path.join(files, "notes.MD"), NOTE);
  writeFileSync(path.join(files, "scan.pdf"), "%PDF-1.4\n%%EOF\n");
  writeFileSync(path.join(files, "garden.md"), `# Garden\n\n${LONG}\n`);
  writeFileSync(path.join(files, "garden near.md"), `# Garden\n\n${LONG.replace("new fence", "old fence")}\n`);
  const dialog = { next: null };
  // On before the page asks for the first time.
  await command(h, "brain_enable", {});
  const p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ }, shellAnswers: { "dialog.open": () => dialog.next } });
  const main = p.main;
  const close = async () => {
    await p.close();
    await h.stop();
    rmSync(files, { recursive: true, force: true });
  };
  try {
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    // The tour is the views suite's business.
    await main.evaluate(() => localStorage.setItem("dovar.brain.tour-done", "1"));
    await h.emit("main", "navigate", "brain");
    check(await visible(main.locator(".brain-view"), 60000), `${tag} the knowledge view is up`);
    await main.getByRole("tab", { name: new RegExp(t("brain.tabs.documents")) }).click();
    check(await visible(main.locator(".brain-docs"), 10000), `${tag} the documents tab shows`);
  } catch (e) {
    await close();
    throw e;
  }
  return { tag, t, h, main, files, linked, dialog, close };
}

async function documents(ctx) {
  const { tag, t, h, main, files, linked, dialog, close } = await openDocuments(ctx);
  const { artifacts } = ctx;
  try {
    // ---- a drop: only the Markdown file ----
    const from = (await h.dispatched()).length;
    await main.evaluate(
      (list) => window.__dovarHost.__emit("dovar://drag-drop", { type: "drop", paths: list, x: 20, y: 20 }),
      [path.join(files, "notes.MD"), path.join(files, "scan.pdf")],
    );
    const imported = await until(async () => (await calls(h, "knowledge_import", from))[0] ?? null, 10000);
    check(JSON.stringify(imported?.[2].paths) === JSON.stringify([path.join(files, "notes.MD")]), `${tag} the drop imports only notes.MD: ${JSON.stringify(imported?.[2])}`);
    const noteRow = main.locator(".brain-doc-row", { hasText: "Harbour notes" });
    check(await visible(noteRow, 20000), `${tag} the note is listed`);

    // ---- the preview: no front matter, opened at a heading ----
    await noteRow.locator(".brain-doc-open").click();
    const preview = main.locator("dialog[open]");
    check(await visible(preview.getByText("The harbour walk starts", { exact: false }), 10000), `${tag} the preview shows the text`);
    check((await preview.getByText("front matter stays out").count()) === 0, `${tag} the preview leaves the front matter out`);
    await checkedShots(main, artifacts, "brain-preview-en", tag, "dialog[open]");
    await main.keyboard.press("Escape");
    const docs = await command(h, "knowledge_documents", {});
    const noteId = (Array.isArray(docs) ? docs : docs.documents).find((d) => d.title === "Harbour notes")?.id;
    check(typeof noteId === "string", `${tag} the core lists the note`);

    // ---- a linked folder with files only in two subfolders ----
    dialog.next = linked;
    await main.getByRole("button", { name: t("brain.documents.link") }).click();
    const confirm = main.locator("dialog[open]");
    const linkName = linked.replace(/\/+$/, "").split("/").pop();
    check(await visible(confirm.getByText(t("brain.documents.link_title", { name: linkName })), 5000), `${tag} linking asks first, naming the folder "${linkName}"`);
    check((await confirm.innerText()).includes(linked), `${tag} and saying its path`);
    await confirm.getByRole("button", { name: t("brain.documents.link_confirm") }).click();
    const roots = main.locator(".brain-roots code");
    check(await until(async () => (await roots.count()) === 2, 20000), `${tag} two roots show for the two subfolders (${await roots.count()})`);
    // Both roots are the one linked folder: unlinking either ends its link.
    await main.locator(".brain-roots").getByRole("button", { name: t("brain.documents.unlink") }).first().click();
    await main.locator("dialog[open]").getByRole("button", { name: t("brain.documents.unlink") }).click();
    check(await until(async () => (await roots.count()) === 0, 15000), `${tag} unlinking removes the roots`);
    check(await until(async () => (await main.locator(".brain-doc-row", { hasText: "One" }).count()) === 0, 10000), `${tag} and their documents`);
  } finally {
    await close();
  }
}

async function duplicates(ctx) {
  const { tag, t, h, main, files, close } = await openDocuments(ctx);
  const { artifacts } = ctx;
  try {
    // ---- duplicates: an identical and a near copy of a document ----
    const documentIds = async () => {
      const listed = await command(h, "knowledge_documents", {});
      return (Array.isArray(listed) ? listed : listed.documents).map((d) => d.id);
    };
    const importOne = async (name) => {
      const known = new Set(await documentIds());
      await command(h, "knowledge_import", { paths: [path.join(files, name)] });
      const id = await until(async () => (await documentIds()).find((d) => !known.has(d)) ?? null, 20000);
      await until(async () => (await command(h, "brain_status", {})).pending === 0, 60000, 250);
      return id;
    };
    const gardenId = await importOne("garden.md");
    const nearId = await importOne("garden near.md");
    check(gardenId && nearId, `${tag} the garden document and its near copy are imported`);
    // The same file twice is one document: the identical copy is a recording said twice.
    const said = "Harbour walk: Anna and Jonas agreed on the route past the lighthouse and the fish market.";
    const firstId = await seed(h, { title: "Harbour walk", category: "meeting", text: said, rawText: said, rulesText: said }, undefined, 1);
    const listed = await command(h, "vorgaenge_list", {});
    const secondId = (Array.isArray(listed) ? listed : listed.items).find((r) => r.title === "Harbour walk 1")?.id ?? null;
    const groupsNow = async () => {
      const answer = await command(h, "knowledge_duplicates", {});
      return (Array.isArray(answer) ? answer : answer?.groups) ?? [];
    };
    // Whichever the worker took first is the original.
    const pair = await until(async () => (await groupsNow()).find((g) => [firstId, secondId].includes(g.baseId)) ?? null, 60000, 500);
    const baseId = pair?.baseId ?? firstId;
    const sameId = baseId === firstId ? secondId : firstId;
    check(typeof secondId === "string" && pair?.copies.some((c) => c.id === sameId && c.identical), `${tag} the recording said twice is an identical copy: ${JSON.stringify(pair)}`);
    await main.getByRole("tab", { name: new RegExp(t("brain.tabs.duplicates")) }).click();
    const group = main.locator(".brain-dup-group");
    check(await until(async () => (await group.count()) === 2, 30000), `${tag} each copy makes a group with its original (${await group.count()})`);
    const sameRow = group.locator(`.brain-dup-row[data-id="${sameId}"]`);
    const nearRow = group.locator(`.brain-dup-row[data-id="${nearId}"]`);
    check(await visible(sameRow.getByText(t("brain.duplicates.identical"), { exact: true }), 10000), `${tag} the identical copy reads "${t("brain.duplicates.identical")}"`);
    const similar = nearRow.locator(".kit-badge", { hasText: /%/ });
    check(await visible(similar, 5000), `${tag} the near copy reads "similar N %" (${await similar.first().innerText().catch(() => "")})`);
    const share = Number((await similar.first().innerText().catch(() => "")).replace(/[^0-9]/g, ""));
    check(share > 0 && share < 100, `${tag} its share lies between 0 and 100 (${share})`);
    await checkedShots(main, artifacts, "brain-duplicates-en", tag);
    await nearRow.getByRole("button", { name: t("brain.duplicates.why") }).click();
    const why = main.locator("dialog[open]");
    check(await until(async () => (await why.locator("mark").count()) > 0, 15000), `${tag} "why" marks what differs`);
    const marked = (await why.locator("mark").allInnerTexts()).join("|");
    check(/old/.test(marked) && /new/.test(marked), `${tag} the changed word is marked on both sides: ${marked}`);
    check(!/roses|tulips|garden/i.test(marked), `${tag} and nothing the two share: ${marked}`);
    await checkedShots(main, artifacts, "brain-why-en", tag, "dialog[open]");
    await main.keyboard.press("Escape");
    // The row's buttons take clicks again only once the dialog has gone.
    check(await until(async () => (await main.locator("dialog[open]").count()) === 0, 10000), `${tag} Escape closes "why"`);

    // Delete asks first, and refusing sends nothing; include keeps it as a source of its own.
    const before = (await h.dispatched()).length;
    await nearRow.getByRole("button", { name: t("brain.duplicates.delete") }).click();
    check(await visible(main.locator("dialog[open]"), 10000), `${tag} delete asks first`);
    await main.keyboard.press("Escape");
    check(await until(async () => (await main.locator("dialog[open]").count()) === 0, 5000), `${tag} Escape refuses`);
    check((await calls(h, "knowledge_duplicate_resolve", before)).length === 0, `${tag} and sends nothing`);
    await nearRow.getByRole("button", { name: t("brain.duplicates.include") }).click();
    const included = await until(async () => (await calls(h, "knowledge_duplicate_resolve", before))[0] ?? null, 10000);
    check(included?.[2].action === "include" && included?.[2].id === nearId, `${tag} include sends "include" for the near copy: ${JSON.stringify(included?.[2])}`);

    // Make base: the identical copy becomes the original.
    await sameRow.getByRole("button", { name: t("brain.duplicates.make_base") }).click();
    const based = await until(async () => (await calls(h, "knowledge_duplicate_resolve", before)).find((c) => c[2].action === "make-base") ?? null, 10000);
    check(based?.[2].id === sameId, `${tag} "${t("brain.duplicates.make_base")}" sends make-base for the copy: ${JSON.stringify(based?.[2])}`);
    const swapped = await until(async () => (await groupsNow()).find((g) => g.baseId === sameId) ?? null, 60000, 500);
    check(swapped?.copies.some((c) => c.id === baseId), `${tag} the copy is now the original and the old original its copy: ${JSON.stringify(swapped)}`);
    const oldRow = main.locator(`.brain-dup-row[data-id="${baseId}"]`);
    check(await visible(oldRow, 20000), `${tag} the tab shows the old original as the copy`);

    // Delete, confirmed: the copy is gone.
    await oldRow.getByRole("button", { name: t("brain.duplicates.delete") }).click();
    const confirmDelete = main.locator("dialog[open]");
    check(await visible(confirmDelete, 10000), `${tag} delete asks again`);
    await confirmDelete.getByRole("button", { name: t("brain.duplicates.delete") }).click();
    const deleted = await until(async () => (await calls(h, "knowledge_duplicate_resolve", before)).find((c) => c[2].action === "delete") ?? null, 10000);
    check(deleted?.[2].id === baseId, `${tag} confirming sends delete for it: ${JSON.stringify(deleted?.[2])}`);
    const recordings = async () => {
      const all = await command(h, "vorgaenge_list", {});
      return (Array.isArray(all) ? all : all.items).map((r) => r.id);
    };
    check(await until(async () => !(await recordings()).includes(baseId), 30000, 500), `${tag} the deleted copy is no longer in the library`);
    check(
      await until(async () => !(await groupsNow()).some((g) => g.baseId === sameId || g.copies.some((c) => c.id === baseId)), 30000, 500),
      `${tag} and the recordings' group is resolved`,
    );
    check(await until(async () => (await oldRow.count()) === 0, 20000), `${tag} the tab lists the deleted copy no more`);
  } finally {
    await close();
  }
}

export const parts = { documents, duplicates };

export async function run(ctx) {
  await Promise.all(Object.values(parts).map((part) => part(ctx)));
}
