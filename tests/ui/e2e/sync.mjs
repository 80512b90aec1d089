// The sync card against the real core and the test sync server: a fresh
// account turns sync on and gets its recovery words (as PDF and checked),
// chooses what is sent, shares a locked folder, resolves a conflict, syncs
// now, stops here and joins again with the words, and deletes the cloud data.

import { execFileSync } from "node:child_process";
import { existsSync, statSync } from "node:fs";
import path from "node:path";
import { check, startSyncServer, until, visible } from "./driver.mjs";
import { calls, checkedShots, command } from "./libraryKit.mjs";
import { answerCheck, card, confirm, openDialog, shownWords, startDevice, toast } from "./syncKit.mjs";

async function behaviour({ browser, harnessPath, artifacts }) {
  const tag = "[en]";
  const server = await startSyncServer();
  const d = await startDevice(browser, harnessPath, "en", server);
  const { h, main, t } = d;
  try {
    const sync = card(main);
    check(await visible(sync.getByText(t("sync.signed_out")), 15000), `${tag} signed out, the card asks to sign in first`);

    // A locked folder before sync is on, so the section lists it when it appears.
    const folder = (await command(h, "folder_create", { name: "Steuer" })).id;
    await command(h, "folder_lock_set", { id: folder, password: "geheim1" });
    await d.signIn("device-a");
    const enable = sync.getByRole("button", { name: t("sync.enable") });
    check(await visible(enable, 15000), `${tag} signed in: "Turn on sync"`);
    check(await visible(sync.getByText(t("sync.intro.line1")), 1000), `${tag} with the intro`);

    // ---- turning on: the recovery words ----
    await enable.click();
    const recovery = openDialog(main, t("sync.recovery.title"));
    check(await visible(recovery, 30000), `${tag} "Turn on sync" opens the recovery dialog`);
    const words = await shownWords(main);
    const fromCore = await command(h, "sync_recovery_words", {});
    check(words.length === 24 && JSON.stringify(words) === JSON.stringify(fromCore), `${tag} the 24 words are the recovery-words command's`);

    const pdf = path.join(h.home, "recovery.pdf");
    d.dialogs.answers.push(pdf);
    await recovery.getByRole("button", { name: t("sync.recovery.pdf") }).click();
    check(await toast(main, t("sync.recovery.pdf_done")), `${tag} Save as PDF toasts`);
    check(await until(() => existsSync(pdf), 5000), `${tag} the PDF is at the granted path`);
    // In raw order the sheet's columns come one after the other: "1. word" a line each.
    const sheet = existsSync(pdf) ? execFileSync("pdftotext", ["-raw", pdf, "-"], { encoding: "utf8" }) : "";
    let at = 0;
    const inOrder = words.every((w, i) => {
      const found = sheet.indexOf(`${i + 1}. ${w}\n`, at);
      if (found < 0) return false;
      at = found;
      return true;
    });
    check(inOrder, `${tag} pdftotext lists the 24 words in order`);
    check(existsSync(pdf) && (statSync(pdf).mode & 0o777).toString(8) === "600", `${tag} the PDF is 600`);
    const save = d.dialogs.save[0];
    check(save && save.filters?.[0]?.extensions?.[0] === "pdf" && save.defaultPath.endsWith(t("sync.recovery.pdf_name")), `${tag} the save dialog offers the PDF name`);

    // Closed unchecked: the strip stays and offers the words again.
    await main.keyboard.press("Escape");
    const strip = sync.locator('[data-strip="recovery"]');
    check(await visible(strip, 10000), `${tag} closed unchecked, the pending strip stays`);
    await strip.getByRole("button", { name: t("sync.recovery.show") }).click();
    check(await visible(recovery, 10000), `${tag} "Show recovery key" opens the words again`);
    check(JSON.stringify(await shownWords(main)) === JSON.stringify(words), `${tag} the same words`);
    await recovery.getByRole("button", { name: t("sync.recovery.noted") }).click();
    const checkDialog = openDialog(main, t("sync.recovery.check_title"));
    check(await visible(checkDialog, 5000), `${tag} the quick check`);
    await answerCheck(main, words, "falsch");
    await checkDialog.getByRole("button", { name: t("sync.recovery.check_submit") }).click();
    check(await visible(checkDialog.getByText(t("sync.recovery.check_wrong")), 10000), `${tag} a wrong word shows the wrong line`);
    await answerCheck(main, words);
    await checkDialog.getByRole("button", { name: t("sync.recovery.check_submit") }).click();
    check(await toast(main, t("sync.recovery.check_done")), `${tag} three right words give the toast`);
    check(await until(async () => (await strip.count()) === 0, 10000), `${tag} and the pending strip disappears`);

    // ---- what is sent ----
    const audio = sync.locator('[data-pref="audio"] [role="switch"]');
    let from = (await h.dispatched()).length;
    await audio.click();
    const sent = await until(async () => (await calls(h, "sync_prefs_set", from))[0] ?? null, 10000);
    check(sent && sent[2].prefs.audio === true && sent[2].prefs.recordings === true, `${tag} the audio switch sends the whole prefs with audio on`);
    check(await until(async () => (await audio.getAttribute("aria-checked")) === "true", 10000), `${tag} the switch moves on "sync-changed"`);

    // ---- the locked folder ----
    const row = sync.locator(`[data-folder="${folder}"]`);
    check(await visible(row, 10000), `${tag} the locked folder is listed`);
    await row.getByRole("button", { name: t("sync.folders.share"), exact: true }).click();
    const prompt = openDialog(main, t("sync.folders.password"));
    check(await visible(prompt, 5000), `${tag} sharing asks for the password`);
    await prompt.locator('input[type="password"]').fill("geheim1");
    await prompt.getByRole("button", { name: t("sync.folders.share"), exact: true }).click();
    check(await visible(row.getByText(t("sync.folders.shared"), { exact: true }), 20000), `${tag} the folder shows the shared badge`);
    await row.getByRole("button", { name: t("sync.folders.unshare") }).click();
    check(await until(async () => (await row.getByText(t("sync.folders.shared"), { exact: true }).count()) === 0, 20000), `${tag} and stops sharing`);

    // ---- a conflict ----
    const recording = await h.control({ action: "save_recording", text: "Die erste Fassung." });
    await h.control({ action: "sync_conflict", recordingId: recording, text: "Die andere Fassung." });
    const conflicts = sync.locator('[data-section="conflicts"]');
    check(await visible(conflicts.getByText("Die andere Fassung."), 10000), `${tag} the seeded conflict shows the other version`);
    check(await visible(conflicts.getByText("Die erste Fassung."), 1000), `${tag} beside the current one`);
    await conflicts.getByRole("button", { name: t("sync.conflicts.adopt") }).click();
    check(await until(async () => (await conflicts.locator(".sync-conflict").count()) === 0, 10000), `${tag} "Use this version" replaces the list`);
    const adopted = await command(h, "vorgang_get", { id: recording }).catch(() => null);
    check(adopted && adopted.text === "Die andere Fassung.", `${tag} the recording holds the adopted text`);

    // ---- sync now ----
    const now = sync.getByRole("button", { name: t("sync.sync_now") });
    await now.click();
    check(await visible(sync.getByText(/^Last synced /), 30000), `${tag} "Sync now" ends with "Last synced …"`);

    // ---- stop here, join again with the words ----
    await sync.getByRole("button", { name: t("sync.stop.only_here") }).click();
    check(await confirm(main, t("sync.stop.only_here_title"), t("sync.stop.only_here")), `${tag} stopping here asks first`);
    check(await toast(main, t("sync.stop.stopped")), `${tag} "${t("sync.stop.stopped")}"`);
    check(await visible(sync.getByText(t("sync.intro.line1")), 10000), `${tag} the intro shows again`);
    await sync.getByRole("button", { name: t("sync.enable") }).click();
    const join = openDialog(main, t("sync.join.title"));
    check(await visible(join, 30000), `${tag} "Turn on sync" opens the join dialog`);
    await join.getByRole("button", { name: t("sync.join.with_recovery") }).click();
    const area = join.locator("textarea");
    const wrong = [...words.slice(1), words[0]].join(" ");
    await area.fill(wrong);
    await join.getByRole("button", { name: t("sync.join.words_submit") }).click();
    check(await toast(main, "The recovery key is not correct. Check the words. (E-SYNC-03)"), `${tag} wrong words toast E-SYNC-03 as text`);
    check((await area.inputValue()) === wrong, `${tag} and keep the text`);
    await area.fill(words.map((w) => w.slice(0, 4).toUpperCase()).join("  "));
    await join.getByRole("button", { name: t("sync.join.words_submit") }).click();
    check(await toast(main, t("sync.join.done"), 60000), `${tag} the right words by their prefixes join`);
    check(await until(async () => (await join.count()) === 0, 5000), `${tag} and close the dialog`);
    check(await visible(sync.locator(".sync-state"), 15000), `${tag} sync is on again`);

    // ---- delete the cloud data ----
    await sync.getByRole("button", { name: t("sync.stop.delete") }).click();
    const danger = openDialog(main, t("sync.stop.delete_title"));
    check(await visible(danger.getByRole("button", { name: t("sync.stop.delete_confirm") }).and(danger.locator(".kit-button-danger")), 5000), `${tag} deleting asks with a danger button`);
    check(await confirm(main, t("sync.stop.delete_title"), t("sync.stop.delete_confirm")), `${tag} as a danger`);
    check(await toast(main, t("sync.stop.deleted"), 30000), `${tag} "${t("sync.stop.deleted")}"`);
    await sync.getByRole("button", { name: t("sync.enable") }).click();
    check(await visible(recovery, 30000), `${tag} "Turn on sync" afterwards creates a new vault`);
    const renewed = await shownWords(main);
    check(renewed.length === 24 && JSON.stringify(renewed) !== JSON.stringify(words), `${tag} with new words`);
    await main.keyboard.press("Escape");
  } finally {
    await d.p.close();
    await h.stop();
    await server.stop();
  }
}

// The screenshots in one language: the card off and on, the recovery dialog's two steps.
async function shots({ browser, harnessPath, artifacts }, language) {
  const tag = `[${language}]`;
  const server = await startSyncServer();
  const d = await startDevice(browser, harnessPath, language, server);
  const { h, main, t } = d;
  try {
    const sync = card(main);
    const folder = (await command(h, "folder_create", { name: "Steuer" })).id;
    await command(h, "folder_lock_set", { id: folder, password: "geheim1" });
    await d.signIn("device-a");
    check(await visible(sync.getByRole("button", { name: t("sync.enable") }), 15000), `${tag} the card is off`);
    await sync.scrollIntoViewIfNeeded();
    await checkedShots(main, artifacts, `sync-off-${language}`, tag);
    await sync.getByRole("button", { name: t("sync.enable") }).click();
    const recovery = openDialog(main, t("sync.recovery.title"));
    check(await visible(recovery, 30000), `${tag} the recovery dialog`);
    await checkedShots(main, artifacts, `sync-recovery-show-${language}`, tag, "dialog[open]");
    await recovery.getByRole("button", { name: t("sync.recovery.noted") }).click();
    check(await visible(openDialog(main, t("sync.recovery.check_title")), 5000), `${tag} the check step`);
    await checkedShots(main, artifacts, `sync-recovery-check-${language}`, tag, "dialog[open]");
    await main.keyboard.press("Escape");
    const recording = await h.control({ action: "save_recording", text: "Die erste Fassung." });
    await h.control({ action: "sync_conflict", recordingId: recording, text: "Die andere Fassung." });
    check(await visible(sync.locator('[data-section="conflicts"] .sync-conflict'), 10000), `${tag} on, with a conflict`);
    check(await visible(sync.locator(`[data-folder="${folder}"]`), 10000), `${tag} and the locked folder`);
    check(await visible(sync.locator('[data-section="members"]'), 10000), `${tag} and the vault's devices`);
    // Tall enough for the whole card with every section.
    await main.setViewportSize({ width: 1200, height: 2600 });
    await sync.scrollIntoViewIfNeeded();
    await checkedShots(main, artifacts, `sync-on-${language}`, tag);
    await main.setViewportSize({ width: 1200, height: 800 });
  } finally {
    await d.p.close();
    await h.stop();
    await server.stop();
  }
}

// Each part its own CTest entry, so the three run side by side.
export const parts = { behaviour, en: (ctx) => shots(ctx, "en"), de: (ctx) => shots(ctx, "de") };

export async function run(ctx) {
  await Promise.all(Object.values(parts).map((part) => part(ctx)));
}
