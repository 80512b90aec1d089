// The feature cards against the real core without models: voice recognition
// through its consent and switch-off dialogs, the self test's notice and its
// focus from "navigate", the search card's status line.

import { check, openPages, startHarness, text, until, visible } from "./driver.mjs";
import { checkedShots, command, TZ } from "./libraryKit.mjs";

async function behaviour({ browser, harnessPath }) {
  const tag = "[en]";
  const t = (key, values) => text("en", key, values);
  const h = await startHarness(harnessPath, "en", { env: { TZ } });
  const p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ } });
  const main = p.main;
  try {
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    await h.emit("main", "navigate", "settings");
    const slot = (id) => main.locator(`.settings-slot[data-card="${id}"]`);

    // ---- voices: Escape on consent leaves it off; consent stores it; off with delete ----
    const voices = slot("voices");
    const dediv = voices.getByRole("switch", { name: t("speakers.dediv.toggle") });
    check(await visible(dediv, 15000), `${tag} the voice card shows`);
    await dediv.click();
    check(await visible(main.locator("dialog[open]").getByText(t("speakers.dediv.consent_title")), 5000), `${tag} turning on asks for consent`);
    await main.keyboard.press("Escape");
    check(await until(async () => (await main.locator("dialog[open]").count()) === 0, 5000), `${tag} Escape closes the consent`);
    check((await dediv.getAttribute("aria-checked")) === "false", `${tag} and leaves the switch off`);
    await dediv.click();
    await main.locator("dialog[open]").getByRole("button", { name: t("speakers.dediv.consent_ok") }).click();
    const on = await until(async () => ((await command(h, "app_info", {})).settings.dedivRecognition === true ? true : null), 5000);
    check(on === true, `${tag} consent stores dedivRecognition true`);
    check(await visible(voices.getByText(t("speakers.dediv.sample_title")), 5000), `${tag} the sample section shows`);
    await dediv.click();
    const off = main.locator("dialog[open]");
    check(await visible(off.getByText(t("speakers.dediv.off_title")), 5000), `${tag} turning off asks`);
    check(
      await until(async () => (await main.evaluate(() => document.activeElement?.textContent ?? "")) === t("speakers.dediv.off_delete"), 3000),
      `${tag} the delete button has the focus`,
    );
    await off.getByRole("button", { name: t("speakers.dediv.off_delete") }).click();
    const gone = await until(async () => ((await command(h, "app_info", {})).settings.dedivRecognition === false ? true : null), 5000);
    check(gone === true, `${tag} off stores dedivRecognition false`);
    check(JSON.stringify(await command(h, "voices_list", {})) === "[]", `${tag} voices_list is empty`);

    // ---- self test without a recogniser; the focus from "navigate" ----
    const test = slot("selftest");
    check(await visible(test.getByText(t("overview.models_missing_title")), 5000), `${tag} the self test names the missing recogniser`);
    check(await test.getByRole("button", { name: t("test.self_run") }).isDisabled(), `${tag} the sample test is disabled`);
    check(await test.getByRole("button", { name: t("test.file_run") }).isDisabled(), `${tag} the file test is disabled`);
    await h.emit("main", "navigate", "settings-test");
    check(await visible(main.locator("#settings-test.self-test-focused"), 5000), `${tag} "settings-test" rings the card`);
    const top = await until(async () => {
      const d = await main.evaluate(() => {
        const card = document.getElementById("settings-test")?.getBoundingClientRect();
        const column = document.querySelector(".main-column");
        // Below the sticky page header, with the column scrolled to it.
        return card && column && column.scrollTop > 0 ? Math.abs(card.top - column.getBoundingClientRect().top) : 9999;
      });
      return d < 150 ? d : null;
    }, 5000);
    check(top !== null, `${tag} the card is scrolled to the top (${top})`);

    // ---- search: the status line comes from search_status ----
    const search = slot("search");
    const status = await command(h, "search_status", {});
    const line = status.enabled ? t("search.status_ready", { count: status.sources }) : t("search.status_keywords");
    check(await visible(search.locator(".search-status", { hasText: status.pending > 0 ? "" : line }), 10000), `${tag} the search status line shows`);
  } finally {
    await p.close();
    await h.stop();
  }
}

// German texts of the new cards and their dialogs: nothing cut, nothing overlapping.
async function german({ browser, harnessPath, artifacts }) {
  const tag = "[de]";
  const t = (key, values) => text("de", key, values);
  const h = await startHarness(harnessPath, "de", { settings: { onboardingDone: true, detectTypes: true }, env: { TZ } });
  const p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ } });
  const main = p.main;
  try {
    await command(h, "person_create", { firstName: "Bernadette", lastName: "Müller-Lüdenscheid" });
    await command(h, "person_create", { firstName: "Bo", lastName: "" });
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    await h.emit("main", "navigate", "settings");
    for (const id of ["profile", "people", "types", "voices", "search", "selftest"]) {
      const card = main.locator(`.settings-slot[data-card="${id}"]`);
      check(await visible(card.locator(".kit-card"), 15000), `${tag} the ${id} card shows`);
      await card.scrollIntoViewIfNeeded();
      await checkedShots(main, artifacts, `settings-card-${id}-de`, tag, `.settings-slot[data-card="${id}"]`);
    }
    await main.locator('.settings-slot[data-card="voices"]').getByRole("switch", { name: t("speakers.dediv.toggle") }).click();
    check(await visible(main.locator("dialog[open]"), 5000), `${tag} the consent dialog opens`);
    await checkedShots(main, artifacts, "settings-consent-de", tag, "dialog[open]");
    await main.keyboard.press("Escape");
    await main.locator('.settings-slot[data-card="types"] .type-row[data-type="meeting"]').click();
    check(await visible(main.locator("dialog[open] .type-editor"), 5000), `${tag} the built-in type editor opens`);
    await checkedShots(main, artifacts, "settings-type-editor-de", tag, "dialog[open]");
    await main.keyboard.press("Escape");
    const people = main.locator('.settings-slot[data-card="people"]');
    await people.getByRole("button", { name: t("speakers.people.merge") }).first().click();
    check(await visible(main.locator("dialog[open] select"), 5000), `${tag} the merge dialog opens`);
    await checkedShots(main, artifacts, "settings-merge-de", tag, "dialog[open]");
  } finally {
    await p.close();
    await h.stop();
  }
}

export async function run(ctx) {
  await Promise.all([behaviour(ctx), german(ctx)]);
}
