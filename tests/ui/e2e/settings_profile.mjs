// The profile and people cards against the real core: fast typing saves once
// and the sidebar follows; a 4000 × 3000 picture cropped at zoom 2 sends half
// the shorter side and reaches the sidebar, and removing it brings back the
// initials; learned replacements are counted and forgotten; people are added,
// renamed, merged and deleted through their commands.

import { writeFileSync } from "node:fs";
import path from "node:path";
import { deflateSync } from "node:zlib";
import { check, openPages, pauseClock, startHarness, text, until, visible } from "./driver.mjs";
import { calls, command, TZ } from "./libraryKit.mjs";

// A plain grey PNG of the given size, written without an image library.
export function writePng(file, width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 0; // greyscale
  const row = Buffer.alloc(width + 1, 0x80);
  row[0] = 0;
  const raw = Buffer.alloc(row.length * height);
  for (let y = 0; y < height; y++) row.copy(raw, y * row.length);
  const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
  writeFileSync(file, png);
}

export async function run({ browser, harnessPath }) {
  const tag = "[en]";
  const t = (key, values) => text("en", key, values);
  const h = await startHarness(harnessPath, "en", { env: { TZ } });
  const picture = path.join(h.home, "portrait.png");
  writePng(picture, 4000, 3000);
  const seeded = await h.control({
    action: "seed_vocabulary",
    replacements: [
      { heard: "dowar", corrected: "Dovar", count: 2 },
      { heard: "siror", corrected: "Ziror", count: 1 },
    ],
  });
  check(seeded === 2, `${tag} two replacements seeded (${seeded})`);
  const p = await openPages(browser, h, {
    pill: false,
    context: { timezoneId: TZ },
    shellAnswers: { "dialog.open": () => picture },
    clock: { time: new Date() },
  });
  const main = p.main;
  try {
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    await h.emit("main", "navigate", "settings");
    const profile = main.locator('.settings-slot[data-card="profile"]');
    check(await visible(profile.locator(".profile-card"), 15000), `${tag} the profile card shows`);

    // ---- fast typing: one save, the sidebar follows ----
    let from = (await h.dispatched()).length;
    const first = profile.getByPlaceholder(t("profile.first_name_placeholder"));
    await first.click();
    // The save waits for a pause in the typing; the page's clock stands still while the keys
    // arrive, so that a loaded machine's slow keystrokes are not taken for pauses.
    await pauseClock(main, { clock: p.context.clock });
    await first.pressSequentially("Annika", { delay: 60 });
    await p.context.clock.runFor(1000);
    await p.context.clock.resume();
    const saved = await until(async () => ((await calls(h, "profile_save", from)).length > 0 ? await calls(h, "profile_save", from) : null), 15000);
    check(saved !== null && saved[saved.length - 1][2].profile.firstName === "Annika", `${tag} the typed name is saved`);
    check((await calls(h, "profile_save", from)).length === 1, `${tag} six keystrokes send one profile_save`);
    check(
      await until(async () => (await main.locator(".sidebar-profile-name").innerText()).includes("Annika"), 5000),
      `${tag} the sidebar shows the new name`,
    );

    // ---- the picture: zoom 2, save, sidebar; remove brings back the initials ----
    from = (await h.dispatched()).length;
    await profile.getByRole("button", { name: t("profile.change_image") }).click();
    const crop = main.locator("dialog[open] .avatar-crop");
    check(await visible(crop, 10000), `${tag} the crop dialog opens on the preview`);
    await main.locator("dialog[open] input[type=range]").fill("2");
    await main.locator("dialog[open]").getByRole("button", { name: t("common.save") }).click();
    const set = await until(async () => (await calls(h, "profile_avatar_set", from))[0] ?? null, 10000);
    check(set !== null && set[2].crop[2] === 0.5, `${tag} zoom 2 sends crop[2] 0.5: ${JSON.stringify(set?.[2].crop)}`);
    check(await visible(main.locator(".sidebar-profile img.avatar"), 20000), `${tag} the sidebar shows the picture`);
    await profile.getByRole("button", { name: t("profile.remove_image") }).click();
    check(
      await until(async () => (await main.locator(".sidebar-profile .avatar-initials").count()) === 1, 10000),
      `${tag} removing the picture brings back the initials`,
    );
    const stored = await command(h, "profile_get", {});
    check(stored.avatar === null || stored.avatar === undefined, `${tag} the core holds no picture`);

    // ---- learned replacements: the count, "2×" only above 1, reset after the confirmation ----
    const disclosure = profile.getByRole("button", { name: t("profile.replacements", { count: 2 }) });
    check(await visible(disclosure, 10000), `${tag} the disclosure counts two replacements`);
    await disclosure.click();
    const replacements = profile.locator(".replacement-row");
    check(await until(async () => (await replacements.count()) === 2, 5000), `${tag} both replacements are listed`);
    check(
      (await profile.locator('.replacement-row[data-heard="dowar"] .replacement-count').innerText()) === t("profile.replacement_times", { count: 2 }),
      `${tag} the twice-learned one shows "2×"`,
    );
    check((await profile.locator('.replacement-row[data-heard="siror"] .replacement-count').count()) === 0, `${tag} the once-learned one shows no count`);
    await profile.getByRole("button", { name: t("profile.replacements_reset") }).click();
    await main.locator(".kit-confirm .kit-button-danger").click();
    check(
      await until(async () => ((await command(h, "vocab_list", {})).replacements ?? [null]).length === 0, 10000),
      `${tag} the confirmed reset empties vocab_list's replacements`,
    );
    check(await until(async () => (await replacements.count()) === 0, 5000), `${tag} and the list`);

    // ---- people: add, rename, merge, delete ----
    const people = main.locator('.settings-slot[data-card="people"]');
    await people.getByRole("button", { name: t("speakers.people.add") }).click();
    await people.getByPlaceholder(t("speakers.people.first_name")).fill("Bodo");
    await people.getByPlaceholder(t("speakers.people.last_name")).fill("Kranz");
    await people.getByRole("button", { name: t("speakers.people.save") }).click();
    const listed = await until(async () => {
      const list = await command(h, "people_list", {});
      return list.find((x) => x.firstName === "Bodo") ?? null;
    }, 10000);
    check(listed !== null && listed.lastName === "Kranz", `${tag} the added person is in people_list`);
    const row = people.locator(`[data-person="${listed?.id}"]`);
    check(await visible(row, 5000), `${tag} the person shows in the card`);
    await row.getByRole("button", { name: t("speakers.people.rename") }).click();
    await people.getByPlaceholder(t("speakers.people.first_name")).fill("Bodi");
    await people.getByPlaceholder(t("speakers.people.first_name")).press("Enter");
    check(
      await until(async () => (await command(h, "people_list", {})).some((x) => x.firstName === "Bodi"), 10000),
      `${tag} the rename reaches people_list`,
    );
    // Merge a second person into the first.
    const other = await command(h, "person_create", { firstName: "Carla", lastName: "Nguyen" });
    await h.emit("main", "vorgang-updated", { id: "" });
    const otherRow = people.locator(`[data-person="${other.id}"]`);
    check(await visible(otherRow, 10000), `${tag} the second person shows`);
    await otherRow.getByRole("button", { name: t("speakers.people.merge") }).click();
    const merge = main.locator("dialog[open]");
    const chosen = (await command(h, "people_list", {})).find((x) => x.id !== other.id);
    const preselected = await merge.getByRole("combobox", { name: t("speakers.people.merge_target") }).inputValue();
    check(preselected === chosen?.id, `${tag} the merge preselects the first other person (${preselected}, ${chosen?.id})`);
    await merge.getByRole("button", { name: t("speakers.people.confirm_merge_run") }).click();
    const afterMerge = await until(async () => {
      const list = await command(h, "people_list", {});
      return list.some((x) => x.id === other.id) ? null : list;
    }, 10000);
    check(afterMerge !== null && afterMerge.some((x) => x.id === chosen?.id), `${tag} the merge keeps the chosen person in people_list`);
    check(await until(async () => (await otherRow.count()) === 0, 5000), `${tag} the merged person leaves the card`);
    await row.getByRole("button", { name: t("speakers.people.delete") }).click();
    await main.locator("dialog[open]").getByRole("button", { name: t("speakers.people.confirm_delete_run") }).click();
    check(
      await until(async () => !(await command(h, "people_list", {})).some((x) => x.id === listed?.id), 10000),
      `${tag} the deleted person is gone from people_list`,
    );
  } finally {
    await p.close();
    await h.stop();
  }
}
