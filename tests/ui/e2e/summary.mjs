// The summary and rewrite tabs and the template editor against the real core:
// the seeded summary drawn through the markup, the versions list with a
// deleted template's version, a failed rewrite, streamed tokens, and a new
// template with its chips, unknown placeholders, live preview and save.

import { check, settled, text, until, visible } from "./driver.mjs";
import { checkedShots, seed, startLibrary } from "./libraryKit.mjs";
import { callOf, meeting, openRecording } from "./recordingKit.mjs";

async function summaryAndRewrite({ browser, harnessPath, artifacts }, L) {
  const tag = `[${L}]`;
  const { h, p, main } = await startLibrary(browser, harnessPath, L);
  try {
    const id = await seed(
      h,
      meeting({
        refined: [
          { format: "email", text: "Dear team,\n\n**the budget** is set.", createdMs: 1, aiGenerated: true, templateName: "Email" },
          { format: "gone-template", text: "An old version.", createdMs: 1, aiGenerated: true, templateName: "Old format" },
        ],
      }),
    );
    check(await openRecording(h, main, id), `${tag} the recording opens`);

    // The summary: markup drawn, an empty column says so.
    await main.keyboard.press("Control+2");
    const body = main.locator(".summary-body");
    check(await visible(body, 5000), `${tag} the summary shows`);
    check((await body.locator(".summary-text strong").innerText()) === "budget", `${tag} the summary's bold is drawn`);
    check((await body.locator('[data-column="deadlines"]').innerText()).includes(text(L, "entry.none")), `${tag} an empty column reads "${text(L, "entry.none")}"`);
    check((await body.locator('[data-column="tasks"] li').innerText()) === "Call Mr. Brown", `${tag} the tasks list`);
    await checkedShots(main, artifacts, `summary-tab-${L}`, tag, ".recording-view");
    if (L !== "en") {
      await main.keyboard.press("Control+3");
      await visible(main.getByLabel(text(L, "templates.choose")), 5000);
      await checkedShots(main, artifacts, `rewrite-tab-${L}`, tag, ".recording-view");
      await main.getByLabel(text(L, "templates.choose")).selectOption({ label: text(L, "templates.add_menu") });
      const editor = main.locator("dialog[open]");
      check(await visible(editor, 3000), `${tag} the template editor opens`);
      await settled(main);
      await editor.locator(".template-name").fill("Kurznotiz");
      await editor.locator(".template-instruction").fill("Schreibe knapp für {Kunde}.");
      await checkedShots(main, artifacts, `template-editor-${L}`, tag, "dialog[open]");
      return;
    }

    // Rewrite: the deleted template's version, selectable, "Again" disabled.
    await main.keyboard.press("Control+3");
    const choose = main.getByLabel(text(L, "templates.choose"));
    check(await visible(choose, 5000), `${tag} the template list shows`);
    const deleted = `Old format ${text(L, "templates.removed_suffix")}`;
    const options = await choose.locator("option").allInnerTexts();
    check(options.includes(deleted), `${tag} a deleted template's version is listed as "${deleted}" (${JSON.stringify(options)})`);
    await choose.selectOption({ label: deleted });
    check(await visible(main.getByText("An old version."), 3000), `${tag} the deleted template's version shows`);
    check(await main.getByRole("button", { name: text(L, "entry.again"), exact: true }).isDisabled(), `${tag} "Again" is disabled for it`);
    await checkedShots(main, artifacts, `rewrite-tab-${L}`, tag, ".recording-view");

    // A rewrite without a language model: the error above the tabs, and a toast that names the
    // model to load and leads to the models view, not a "Try again" that cannot help.
    await choose.selectOption("email");
    let from = (await h.dispatched()).length;
    await main.getByRole("button", { name: text(L, "entry.again"), exact: true }).click();
    const refine = await callOf(h, "vorgang_refine", from);
    check(refine && refine[2].templateId === "email", `${tag} "Again" calls vorgang_refine with the template`);
    const toModels = main.locator(".kit-toast-bad", { has: main.locator(".kit-toast-action", { hasText: text(L, "models2.open_models") }) });
    check(await visible(toModels, 10000), `${tag} the failure toasts with "${text(L, "models2.open_models")}"`);
    check((await main.locator(".kit-toast-bad .kit-toast-action", { hasText: text(L, "common.retry") }).count()) === 0, `${tag} and without "Try again"`);
    const above = await main.locator(".recording-notices .kit-notice").innerText().catch(() => "");
    check(/\(E-[A-Z]+-\d+\)/.test(above), `${tag} the error stays above the tabs: ${JSON.stringify(above)}`);

    // Streamed tokens with the caret, until "done".
    await h.emit("main", "vorgang-token", { id, field: "refined", text: "Dear team, the bud" });
    const live = main.locator(".recording-content .kit-ai-working");
    check(await until(async () => (await live.innerText().catch(() => "")).includes("Dear team, the bud"), 5000), `${tag} the streamed rewrite shows`);
    check((await live.locator(".kit-ai-caret").count()) === 1, `${tag} with the typing caret`);
    await h.emit("main", "vorgang-progress", { id, phase: "done", fraction: 1 });
    check(await until(async () => (await live.count()) === 0, 5000), `${tag} "done" ends the stream`);

    // A new template: chips, unknown placeholders, the preview, save selects it. The error
    // toast would lie over the editor's footer.
    for (const close of await main.locator(".kit-toast-close").all()) await close.click().catch(() => {});
    await choose.selectOption({ label: text(L, "templates.add_menu") });
    const dialog = main.locator("dialog[open]");
    check(await visible(dialog, 3000), `${tag} "Add template …" opens the editor`);
    await settled(main);
    await dialog.locator(".template-name").fill("Short note");
    const instruction = dialog.locator(".template-instruction");
    await instruction.fill("Write briefly for  {Kunde}. ");
    await dialog.locator(".template-chip").first().click();
    const withChip = await instruction.inputValue();
    check(withChip === `Write briefly for  {Kunde}. {${text(L, "templates.placeholder.name")}}`, `${tag} a chip inserts its placeholder at the caret: ${JSON.stringify(withChip)}`);
    check((await dialog.locator(".template-unknown").innerText()) === text(L, "templates.unknown", { list: "{Kunde}" }), `${tag} the unknown placeholder is listed`);
    from = (await h.dispatched()).length;
    await dialog.locator(".kit-disclosure-toggle").click();
    const preview = dialog.locator(".template-preview-text");
    check(await visible(preview, 5000), `${tag} the preview shows the real template_preview's answer`);
    const previewed = await callOf(h, "template_preview", from);
    check(previewed && previewed[2].draft.instruction === withChip, `${tag} the preview is asked with the form`);
    check((await preview.innerText()).includes("Write briefly"), `${tag} the preview holds the instruction`);
    await instruction.fill("Write very briefly.");
    const again = await until(async () => ((await preview.innerText().catch(() => "")).includes("very briefly") ? true : null), 5000);
    check(again, `${tag} an edit refreshes the preview`);
    await checkedShots(main, artifacts, `template-editor-${L}`, tag, "dialog[open]");
    from = (await h.dispatched()).length;
    const saveButton = dialog.getByRole("button", { name: text(L, "common.save"), exact: true });
    await saveButton.click();
    const saved = await callOf(h, "template_save", from);
    check(saved && saved[2].input.name === "Short note" && saved[2].input.id === null, `${tag} save sends template_save`);
    check(await until(async () => (await main.locator("dialog[open]").count()) === 0, 5000), `${tag} the editor closes`);
    const selected = await until(async () => {
      const label = await choose.evaluate((el) => el.options[el.selectedIndex]?.text ?? "");
      return label === "Short note" ? label : null;
    }, 5000);
    check(selected, `${tag} the new template becomes selected`);
    check(await visible(main.getByRole("button", { name: text(L, "entry.refined_create", { format: "Short note" }) }), 3000), `${tag} "Create Short note" is offered`);
  } finally {
    await p.close();
    await h.stop();
  }
}

// One CTest entry per language.
export const parts = { en: (ctx) => summaryAndRewrite(ctx, "en"), de: (ctx) => summaryAndRewrite(ctx, "de") };

export async function run(ctx) {
  await Promise.all([summaryAndRewrite(ctx, "en"), summaryAndRewrite(ctx, "de")]);
}
