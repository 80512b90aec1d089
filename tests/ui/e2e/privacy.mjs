// The privacy page, the activity card and the diagnostics view against the
// real core: the installation id, the wipe and the statistics reset, 120
// seeded activity entries paged by 50 with the real CSV export, and the
// diagnostics chain before and after one line of the day's log is removed.

import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { check, settled, text, until, visible } from "./driver.mjs";
import { calls, checkedShots, command, daysAgo, seed, startLibrary } from "./libraryKit.mjs";

const HOUR = 3600 * 1000;

async function open(h, main, view, selector) {
  await h.emit("main", "navigate", view);
  return visible(main.locator(selector), 15000);
}

function findFiles(dir, pattern, out = []) {
  for (const name of readdirSync(dir)) {
    const p = path.join(dir, name);
    if (statSync(p).isDirectory()) findFiles(p, pattern, out);
    else if (pattern.test(name)) out.push(p);
  }
  return out;
}

async function behaviour({ browser, harnessPath, artifacts }) {
  const tag = "[en]";
  const { h, p, main, dialogs } = await startLibrary(browser, harnessPath, "en");
  try {
    // ---- privacy ----
    check(await open(h, main, "privacy", '[data-view="privacy"]'), `${tag} the privacy view shows`);
    const id = (await command(h, "app_info", {})).settings.installationId;
    const shown = await main.locator(".privacy-installation").innerText();
    check(typeof id === "string" && id !== "" && shown === text("en", "privacy.installation", { id }), `${tag} the installation id shows: ${shown}`);
    // The disk notice follows the core's answer for the data folder, in Linux words.
    const encrypted = await command(h, "filevault_status", {});
    const notice = main.getByText(text("en", "security.privacy.filevault_title"));
    if (encrypted === false) {
      check(await until(async () => (await notice.count()) === 1, 10000), `${tag} the unencrypted disk is said`);
      const said = await main.locator(".kit-notice", { has: notice }).innerText();
      check(!/FileVault|System Settings/.test(said), `${tag} the disk notice names Linux things: ${said}`);
    } else {
      await settled(main);
      check((await notice.count()) === 0, `${tag} no disk notice when the disk is encrypted or unknown (${encrypted})`);
    }
    await checkedShots(main, artifacts, "privacy-en", tag);

    // The statistics reset: confirmed, then stats_overview counts nothing.
    await main.locator(".privacy-actions .kit-button-danger", { hasText: text("en", "privacy.stats_reset") }).click();
    await main.locator(".kit-confirm .kit-button-danger").click();
    check(await until(async () => (await calls(h, "stats_reset")).length === 1, 10000), `${tag} the confirmed reset runs stats_reset`);
    const stats = await command(h, "stats_overview", {});
    check(stats.totalWords === 0, `${tag} stats_overview is zero after the reset (${stats.totalWords})`);

    // The wipe: the dialog counts the recordings, the real wipe empties the library, the dialog closes.
    for (let i = 0; i < 3; i++) await seed(h, { title: `Wipe ${i}`, recordedMs: daysAgo(i) });
    await main.locator(".privacy-wipe .kit-button-danger").click();
    const body = main.locator(".privacy-wipe-body");
    check(await visible(body, 5000), `${tag} the wipe dialog opens`);
    check((await body.innerText()) === text("en", "security.privacy.wipe_confirm_body", { count: 3 }), `${tag} the wipe dialog counts 3 recordings`);
    check(await main.evaluate(() => document.activeElement?.textContent) === text("en", "common.cancel"), `${tag} Cancel holds the focus`);
    await main.locator("dialog[open] .kit-button-danger", { hasText: text("en", "security.privacy.wipe_confirm") }).click();
    const left = await until(async () => {
      const got = await h.invoke("main", "vorgaenge_list", {});
      return got.ok && got.value.length === 0 ? got : null;
    }, 15000);
    check(left !== null, `${tag} the real data_wipe empties the library: ${JSON.stringify(await h.invoke("main", "vorgaenge_list", {}))}`);
    check(await until(async () => (await body.count()) === 0, 5000), `${tag} the wipe dialog closes`);

    // ---- activity ----
    const now = Date.now();
    const entries = Array.from({ length: 120 }, (_, i) => ({
      kind: i % 3 === 0 ? "export_created" : "app_opened",
      success: i % 10 !== 0,
      occurredMs: now - (i + 1) * HOUR,
      detail: i === 0 ? "this_device" : null,
    }));
    check((await h.control({ action: "seed_activity", entries })) === 120, `${tag} 120 activity entries seeded`);
    check(await open(h, main, "settings", '[data-view="settings"]'), `${tag} the settings view shows`);
    const card = main.locator("#activity");
    check(await visible(card, 10000), `${tag} the activity card shows`);
    const rows = card.locator(".activity-row");
    // The card may already list the app's own entries: 120 seeded ones at least.
    const total = (await command(h, "activity_list", { filter: { kinds: [], success: null, fromMs: now - 7 * 24 * HOUR, toMs: null } })).length;
    check(total >= 120 && total < 150, `${tag} activity_list holds the seeded entries (${total})`);
    const more = card.getByRole("button", { name: text("en", "activity_log.more") });
    const counts = [];
    check(await until(async () => (await rows.count()) === 50, 10000), `${tag} 50 entries at first`);
    counts.push(await rows.count());
    while ((await more.count()) > 0 && counts.length < 5) {
      await more.click();
      await until(async () => (await rows.count()) > counts.at(-1), 10000);
      counts.push(await rows.count());
    }
    check(JSON.stringify(counts) === JSON.stringify([50, 100, Math.min(150, total)].slice(0, Math.ceil(total / 50))), `${tag} the list grows by 50 to the end: ${counts}`);
    check((await more.count()) === 0, `${tag} no more button at the end`);
    const detail = `${text("en", "activity_log.kinds.export_created")} · ${text("en", "activity_log.details.this_device")}`;
    check((await card.getByText(detail).count()) === 1, `${tag} the detail reads "this computer"`);

    // Filters reach activity_list; each change logs once.
    let from = (await h.dispatched()).length;
    await card.getByRole("combobox", { name: text("en", "activity_log.filter_result") }).selectOption("failed");
    const failedCall = await until(async () => (await calls(h, "activity_list", from)).at(-1) ?? null, 5000);
    check(failedCall && failedCall[2].filter.success === false && failedCall[2].filter.kinds.length === 0, `${tag} the result filter reaches activity_list: ${JSON.stringify(failedCall?.[2])}`);
    check(await until(async () => (await calls(h, "log_ui", from)).some(([, , a]) => a.action === "activity.filter"), 5000), `${tag} the change logs "activity.filter"`);
    await card.getByRole("combobox", { name: text("en", "activity_log.filter_kind") }).selectOption("export_created");
    const kindCall = await until(async () => {
      const got = (await calls(h, "activity_list", from)).at(-1);
      return got && got[2].filter.kinds[0] === "export_created" ? got : null;
    }, 5000);
    check(kindCall !== null, `${tag} the kind filter reaches activity_list`);
    check(await until(async () => (await rows.count()) === 4, 5000), `${tag} failed exports: 4 rows (${await rows.count()})`);
    await checkedShots(main, artifacts, "activity-en", tag, "#activity");

    // The real CSV export writes the answered number of rows.
    const csv = path.join(h.home, "activity.csv");
    dialogs.answers.push(csv);
    from = (await h.dispatched()).length;
    await card.getByRole("button", { name: text("en", "activity_log.export") }).click();
    const exported = await until(async () => (await calls(h, "activity_export_csv", from))[0] ?? null, 10000);
    check(exported && exported[2].path === csv && exported[2].filter.kinds[0] === "export_created", `${tag} the export uses the shown filter`);
    const toast = await until(async () => {
      const t = await main.locator(".kit-toast-ok").last().innerText().catch(() => "");
      return /\d+/.test(t) && t.includes(text("en", "activity_log.exported", { count: 0 }).replace("0", "").trim()) ? t : null;
    }, 10000);
    check(toast !== null, `${tag} the export toast shows: ${toast}`);
    const written = Number(/(\d+)/.exec(toast ?? "")?.[1]);
    const counted = Number(
      execFileSync("python3", ["-c", "import csv,sys; print(sum(1 for _ in csv.reader(open(sys.argv[1], newline='', encoding='utf-8-sig'))) - 1)", csv]).toString().trim(),
    );
    check(written === counted && counted >= 4, `${tag} the CSV holds the answered ${written} rows (${counted})`);
    await card.getByRole("combobox", { name: text("en", "activity_log.filter_kind") }).selectOption("sign_in");
    check(await until(async () => (await card.getByText(text("en", "activity_log.empty")).count()) === 1, 5000), `${tag} an empty selection shows its text`);
    check(await card.getByRole("button", { name: text("en", "activity_log.export") }).isDisabled(), `${tag} an empty selection disables the export`);

    // ---- diagnostics ----
    check(await open(h, main, "diagnostics", '[data-view="diagnostics"]'), `${tag} the diagnostics view shows`);
    const badge = main.locator('[data-view="diagnostics"] .kit-card-actions .kit-badge');
    check(await until(async () => (await badge.innerText().catch(() => "")) === text("en", "diag.chain_ok"), 10000), `${tag} the chain is complete`);
    const times = await main.locator(".diag-row").evaluateAll((els) => els.map((e) => Number(e.dataset.seq)));
    check(times.length > 3 && times.every((s, i) => i === 0 || s < times[i - 1]), `${tag} records newest first (${times.slice(0, 5)})`);
    await main.locator(".diag-row-main").nth(0).click();
    await main.locator(".diag-row-main").nth(1).click();
    check((await main.locator(".diag-row-json").count()) === 1, `${tag} one record's JSON open at a time`);
    const json = JSON.parse(await main.locator(".diag-row-json").innerText());
    check(json.seq === times[1] && typeof json.type === "string", `${tag} the open JSON is the second row's record`);
    await checkedShots(main, artifacts, "diagnostics-en", tag);

    // The real export: the UTC-dated name in the downloads folder's dialog.
    // An English name in the English interface.
    const name = `Dovar-Ziror-Diagnostics-${new Date().toISOString().slice(0, 10)}.tvdiag`;
    const target = path.join(h.home, name);
    dialogs.answers.push(target);
    from = dialogs.save.length;
    await main.getByRole("button", { name: text("en", "diag.download") }).click();
    check(await until(async () => (await calls(h, "diagnostics_export")).length === 1, 10000), `${tag} the download runs diagnostics_export`);
    check(String(dialogs.save[from]?.defaultPath ?? "").endsWith(name), `${tag} the dialog proposes ${name}: ${dialogs.save[from]?.defaultPath}`);
    check(await until(async () => { try { return statSync(target).size > 0; } catch { return false; } }, 10000), `${tag} the package is written`);

    // The day's last line removed while nothing else is written: the next record, the view's own,
    // no longer follows the chain, so the badge counts one gap and every record stays listed.
    await open(h, main, "library", '[data-view="library"]');
    await settled(main);
    const logs = findFiles(h.home, /^diagnose-.*\.log$/).sort();
    check(logs.length >= 1, `${tag} the day's diagnostics log is found (${logs.length})`);
    const day = logs.at(-1);
    const lines = readFileSync(day, "utf8").split("\n").filter((l) => l !== "");
    writeFileSync(day, lines.slice(0, -1).join("\n") + "\n");
    check(await open(h, main, "diagnostics", '[data-view="diagnostics"]'), `${tag} the diagnostics view shows again`);
    check(await until(async () => (await badge.innerText().catch(() => "")) === text("en", "diag.chain_broken", { count: 1 }), 10000), `${tag} one gap: ${await badge.innerText().catch(() => "")}`);
    const listed = await main.locator(".diag-row").count();
    check(listed >= lines.length, `${tag} every record is still listed (${listed} of ${lines.length} before)`);
  } finally {
    await p.close();
    await h.stop();
  }
}

async function german({ browser, harnessPath, artifacts }) {
  const tag = "[de]";
  const { h, p, main, dialogs } = await startLibrary(browser, harnessPath, "de");
  try {
    check(await open(h, main, "privacy", '[data-view="privacy"]'), `${tag} the privacy view shows`);
    await checkedShots(main, artifacts, "privacy-de", tag);
    await h.control({ action: "seed_activity", entries: [
      { kind: "app_locked", success: true, occurredMs: Date.now() - HOUR, detail: "timeout" },
      { kind: "unlock_failed", success: false, occurredMs: Date.now() - 2 * HOUR, detail: null },
    ] });
    check(await open(h, main, "settings", "#activity"), `${tag} the activity card shows`);
    check(await until(async () => (await main.locator("#activity .activity-row").count()) >= 2, 10000), `${tag} the entries show`);
    await checkedShots(main, artifacts, "activity-de", tag, "#activity");
    check(await open(h, main, "diagnostics", ".diag-row"), `${tag} the diagnostics rows show`);
    await checkedShots(main, artifacts, "diagnostics-de", tag);
    // The German name in the German interface; the dialog is cancelled.
    const name = `Dovar-Ziror-Diagnose-${new Date().toISOString().slice(0, 10)}.tvdiag`;
    dialogs.answers.push(null);
    const from = dialogs.save.length;
    await main.getByRole("button", { name: text("de", "diag.download") }).click();
    check(await until(async () => dialogs.save.length > from, 10000), `${tag} the save dialog opens`);
    check(String(dialogs.save[from]?.defaultPath ?? "").endsWith(name), `${tag} the dialog proposes ${name}: ${dialogs.save[from]?.defaultPath}`);
  } finally {
    await p.close();
    await h.stop();
  }
}

export const parts = { behaviour, de: german };

export async function run(ctx) {
  await Promise.all(Object.values(parts).map((part) => part(ctx)));
}
