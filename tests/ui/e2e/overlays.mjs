// Closing the main window, the quit and uninstall dialogs against the real
// core on a temporary HOME.

import { existsSync, writeFileSync } from "node:fs";
import path from "node:path";
import { check, clippedTexts, openPages, shot, startHarness, text, until, useScheme, visible, within } from "./driver.mjs";

// Light and dark, each checked for cut text in the open dialog and the toasts.
async function shoot(page, artifacts, name, language) {
  for (const scheme of ["light", "dark"]) {
    await useScheme(page, scheme);
    const cut = await clippedTexts(page, "dialog[open], .kit-toasts");
    check(cut.length === 0, `[${language}] no text of ${name} is cut, ${scheme} (${cut})`);
    await shot(page, path.join(artifacts, `${name}-${language}-${scheme}.png`));
  }
  await useScheme(page, "light");
}

// Whether the element at the centre of the first toast is part of that toast,
// that is, nothing (such as a dialog's backdrop) lies over it.
const toastOnTop = (page) =>
  page.evaluate(() => {
    const toast = document.querySelector(".kit-toast");
    if (!toast) return false;
    const r = toast.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!hit && toast.contains(hit);
  });

const dialogTitle = (page) => page.locator("dialog[open] .kit-modal-title").innerText().catch(() => "");

async function quit({ browser, harnessPath, artifacts, language, tag }) {
  const h = await startHarness(harnessPath, language);
  const p = await openPages(browser, h, { context: { reducedMotion: "reduce" } });
  let code;
  try {
    const { main } = p;
    check(await visible(main.locator(".sidebar"), 20000), `${tag} the frame is up`);
    // Closing the window keeps the program running and says once where to quit: the tray, not a menu bar.
    const closed = await h.control({ action: "close_window" });
    const hint = { title: text(language, "native.notify.background_title"), body: text(language, "native.notify.background_body") };
    check(closed && closed.visible === false, `${tag} the close button hides the main window: ${JSON.stringify(closed)}`);
    check(
      JSON.stringify(closed?.notifications) === JSON.stringify([hint]),
      `${tag} the close notice reads ${JSON.stringify(hint)}: ${JSON.stringify(closed?.notifications)}`,
    );
    check(!/menu bar|Menüleiste|Dock/.test(hint.body), `${tag} the close notice names no menu bar: ${hint.body}`);
    const again = await h.control({ action: "close_window" });
    check(again?.notifications?.length === 1, `${tag} a second close says nothing more: ${JSON.stringify(again?.notifications)}`);
    await h.emit("main", "quit-confirm", null);
    check(await visible(main.locator("dialog[open]"), 5000), `${tag} "quit-confirm" opens the dialog`);
    check((await dialogTitle(main)) === text(language, "quit.title"), `${tag} the quit dialog's title`);
    await shoot(main, artifacts, "quit", language);
    await main.getByRole("button", { name: text(language, "quit.save"), exact: true }).click();
    const sent = await until(async () => (await h.dispatched()).find(([, n]) => n === "quit_now"), 5000);
    check(sent && sent[2].saveRecording === true, `${tag} "Save and quit" sends quit_now true: ${JSON.stringify(sent)}`);
    code = await within(h.exited, 15000, "still running");
  } finally {
    await p.close();
    await h.stop();
  }
  check(code === 0, `${tag} the harness exits 0 after quit_now (${code})`);
}

async function uninstall({ browser, harnessPath, artifacts, language, tag }) {
  const h = await startHarness(harnessPath, language);
  // The export folder is a regular file: writing into it fails for root too.
  const notAFolder = path.join(h.home, "not-a-folder");
  writeFileSync(notAFolder, "a file");
  const p = await openPages(browser, h, { shellAnswers: { "dialog.open": () => notAFolder } });
  try {
    const { main } = p;
    check(await visible(main.locator(".sidebar"), 20000), `${tag} the frame is up`);
    const id = await h.control({ action: "save_recording", text: "eins zwei drei" });
    check(typeof id === "string" && id.length > 0, `${tag} the harness saved a recording (${JSON.stringify(id)})`);

    await h.emit("main", "uninstall-request", "trashed");
    const trashedTitle = text(language, "security.uninstall.trashed_title");
    check(await until(async () => (await dialogTitle(main)) === trashedTitle, 5000), `${tag} "trashed" opens the trashed state`);
    await shoot(main, artifacts, "uninstall-trashed", language);
    await main.getByRole("button", { name: text(language, "security.uninstall.delete_all") }).click();
    const confirmTitle = text(language, "security.uninstall.title");
    check(await until(async () => (await dialogTitle(main)) === confirmTitle, 5000), `${tag} "delete all" goes to confirm`);

    // The preview counts the saved recording.
    const counted = text(language, "security.uninstall.summary_one", { count: 1, models: "\u0000" }).split("\u0000")[0];
    const summary = await until(async () => {
      const t = await main.locator("dialog[open] .kit-modal-body p").first().innerText().catch(() => "");
      return t.startsWith(counted) ? t : null;
    }, 5000);
    check(summary !== null, `${tag} the summary counts the saved recording: ${JSON.stringify(await main.locator("dialog[open] .kit-modal-body p").first().innerText())}`);

    // With the export into a file: an error toast, back to confirm, nothing deleted.
    await main.locator("dialog[open] [role=switch]").click();
    await shoot(main, artifacts, "uninstall-confirm", language);
    const before = (await h.dispatched()).length;
    await main.getByRole("button", { name: text(language, "security.uninstall.confirm") }).click();
    check(await visible(main.locator(".kit-toast-bad"), 15000), `${tag} a failed export shows an error toast`);
    check(await until(() => toastOnTop(main), 3000), `${tag} the error toast is drawn over the dialog`);
    await shoot(main, artifacts, "toast-error", language);
    check(await until(async () => (await dialogTitle(main)) === confirmTitle, 5000), `${tag} the dialog returns to confirm`);
    const ran = (await h.dispatched(before)).filter(([, n]) => n === "uninstall_run");
    check(ran.length === 0, `${tag} a failed export runs no uninstall`);
    check(
      existsSync(path.join(h.dataFolder, "settings.json")) && existsSync(path.join(h.dataFolder, "vorgaenge")),
      `${tag} the data folder is intact after the failed export`,
    );
    const listed = await main.evaluate(() => window.__dovarHost.invoke("vorgaenge_list").then((v) => v, (e) => e));
    check(Array.isArray(listed) && listed.length === 1, `${tag} the saved recording is still listed`);
    // The error toast stays until closed, and can be closed while the dialog is open.
    await main.locator(".kit-toast-bad .kit-toast-close").click({ timeout: 15000 }).catch(() => {});
    check(await until(async () => (await main.locator(".kit-toast").count()) === 0, 10000), `${tag} the toast closes from over the dialog`);
    check((await dialogTitle(main)) === confirmTitle, `${tag} closing the toast leaves the dialog open`);

    // Without the export: the real uninstall_run on the temporary HOME, its steps listed.
    await main.locator("dialog[open] [role=switch]").click();
    await main.getByRole("button", { name: text(language, "security.uninstall.confirm") }).click();
    const doneTitle = text(language, "security.uninstall.done_title");
    check(await until(async () => (await dialogTitle(main)) === doneTitle, 30000), `${tag} confirming runs uninstall_run to its end`);
    const steps = await main.locator(".uninstall-step").count();
    check(steps > 0, `${tag} the done state lists ${steps} step(s)`);
    check(!existsSync(path.join(h.dataFolder, "vorgaenge")), `${tag} the recordings are gone from the temporary HOME`);
    await shoot(main, artifacts, "uninstall-done", language);
    const finishedFrom = (await h.dispatched()).length;
    await main.getByRole("button", { name: text(language, "security.uninstall.quit") }).click();
    // uninstall_finish ends the process, so the call may be the harness's last answer.
    const finished = await until(
      () => h.dispatched(finishedFrom).then((calls) => calls.some(([, n]) => n === "uninstall_finish"), () => "gone"),
      5000,
    );
    const code = await within(h.exited, 15000, "still running");
    check(finished === true || (finished === "gone" && code === 0), `${tag} "Quit" sends uninstall_finish (${finished}, exit ${code})`);
  } finally {
    await p.close();
    await h.stop();
  }
}

export async function run(ctx) {
  const tag = `[${ctx.language}]`;
  await quit({ ...ctx, tag });
  await uninstall({ ...ctx, tag });
}
