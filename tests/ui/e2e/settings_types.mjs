// The recording types card against the real core: a new type with triggers,
// colour, label, folder and template; the built-in meeting keeps its name and
// base while its description changes; a confirmed delete; the status line.

import { check, openPages, startHarness, text, until, visible } from "./driver.mjs";
import { command, TZ } from "./libraryKit.mjs";

export async function run({ browser, harnessPath }) {
  const tag = "[en]";
  const t = (key, values) => text("en", key, values);
  const h = await startHarness(harnessPath, "en", { settings: { onboardingDone: true, detectTypes: true }, env: { TZ } });
  const p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ } });
  const main = p.main;
  try {
    const folder = await command(h, "folder_create", { name: "Clients", parentId: null });
    const folderId = typeof folder === "string" ? folder : folder.id;
    const label = await command(h, "label_create", { name: "Urgent", color: "red" });
    const labelId = typeof label === "string" ? label : label.id;
    const templates = await command(h, "templates_list", {});
    const template = templates[0];

    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    await h.emit("main", "navigate", "settings");
    const card = main.locator('.settings-slot[data-card="types"]');
    check(await visible(card.locator(".type-row").first(), 15000), `${tag} the types are listed`);

    // ---- the status line follows types_status; none with detection off ----
    const status = await command(h, "types_status", {});
    const want = !status.llm ? "types.status_llm_missing" : status.embedder ? "types.status_ready" : "types.status_embed_missing";
    check((await card.locator(".types-status").getAttribute("data-status")) === want, `${tag} the status line is ${want}`);
    await card.getByRole("switch", { name: t("types.detect") }).click();
    check(await until(async () => (await card.locator(".types-status").count()) === 0, 5000), `${tag} detection off shows no status line`);
    const stored = await until(async () => ((await command(h, "app_info", {})).settings.detectTypes === false ? true : null), 5000);
    check(stored === true, `${tag} detectTypes false is stored`);

    // ---- a new type with everything ----
    await card.getByRole("button", { name: t("types.add") }).click();
    const editor = main.locator("dialog[open]");
    check(await visible(editor.getByText(t("types.new_title")), 5000), `${tag} the new type editor opens`);
    await editor.getByPlaceholder(t("types.name_placeholder")).fill("Client call");
    await editor.getByRole("button", { name: "violet" }).click();
    const triggers = editor.locator(".chip-input");
    await triggers.fill("client");
    await triggers.press("Enter");
    await triggers.fill("Client");
    await triggers.press(",");
    await triggers.fill("deadline");
    await triggers.press("Enter");
    await editor.getByRole("combobox", { name: t("types.label") }).selectOption(labelId);
    await editor.getByRole("combobox", { name: t("types.folder") }).selectOption(folderId);
    if (template) await editor.getByRole("combobox", { name: t("types.auto_template") }).selectOption(String(template.id));
    await editor.getByRole("button", { name: t("common.save") }).click();
    check(await until(async () => (await main.locator("dialog[open]").count()) === 0, 10000), `${tag} saving closes the editor`);
    const created = await until(async () => (await command(h, "types_list", {})).find((x) => x.name === "Client call") ?? null, 5000);
    check(created !== null, `${tag} the new type is in types_list`);
    check(JSON.stringify(created?.triggers) === JSON.stringify(["client", "deadline"]), `${tag} one trigger per spelling ignoring capitals: ${JSON.stringify(created?.triggers)}`);
    check(created?.color === "violet" && created?.labelId === labelId && created?.folderId === folderId, `${tag} colour, label and folder are stored`);
    check(!template || created?.autoTemplateId === template.id, `${tag} the template is stored`);
    check(await visible(card.locator(`.type-row[data-type="${created?.id}"]`), 5000), `${tag} the new type is listed`);

    // ---- the built-in meeting: name and base fixed, description saved ----
    await card.locator('.type-row[data-type="meeting"]').click();
    check(await editor.getByPlaceholder(t("types.name_placeholder")).isDisabled(), `${tag} the built-in name cannot be edited`);
    check((await editor.getByRole("button", { name: t("types.delete") }).count()) === 0, `${tag} a built-in type has no delete`);
    await editor.getByPlaceholder(t("types.description_placeholder")).fill("Several people talk.");
    await editor.getByRole("button", { name: t("common.save") }).click();
    const meeting = await until(async () => {
      const m = (await command(h, "types_list", {})).find((x) => x.id === "meeting");
      return m && m.description === "Several people talk." ? m : null;
    }, 10000);
    check(meeting !== null && meeting.base === "meeting" && meeting.builtin === true, `${tag} the built-in meeting keeps name and base with the new description`);

    // ---- a confirmed delete ----
    await card.locator(`.type-row[data-type="${created?.id}"]`).click();
    await main.locator("dialog[open]").getByRole("button", { name: t("types.delete") }).click();
    await main.locator(".kit-confirm .kit-button-danger").click();
    check(
      await until(async () => !(await command(h, "types_list", {})).some((x) => x.id === created?.id), 10000),
      `${tag} the deleted type is gone from types_list`,
    );
    check(await until(async () => (await card.locator(`.type-row[data-type="${created?.id}"]`).count()) === 0, 5000), `${tag} and from the card`);
  } finally {
    await p.close();
    await h.stop();
  }
}
