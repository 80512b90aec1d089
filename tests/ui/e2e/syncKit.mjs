// Shared by the sync and pairing suites: a harness whose cloud is the suite's
// sync test server, its settings page, the save dialog answered by the test,
// and the sync card's parts.

import { check, openPages, signIn, startHarness, text, toastShown, until, visible, watchToasts } from "./driver.mjs";
import { TZ } from "./libraryKit.mjs";

// One device: its harness, page and save-dialog answers, not yet signed in.
// `clock`: Playwright's clock on the device's page (openPages); `effects`: the
// page keeps its grain and frosted panels (openPages).
export async function startDevice(browser, harnessPath, language, server, { clock = null, effects = false } = {}) {
  const h = await startHarness(harnessPath, language, { env: { TZ }, cloud: server });
  const dialogs = { save: [], answers: [] };
  const p = await openPages(browser, h, {
    pill: false,
    clock,
    effects,
    context: { timezoneId: TZ },
    shellAnswers: {
      // The next planned path.
      "dialog.save": (args) => {
        dialogs.save.push(args);
        return dialogs.answers.shift() ?? null;
      },
    },
  });
  const main = p.main;
  await watchToasts(main);
  check(await visible(main.locator(".sidebar"), 30000), `[${language}] the frame is up`);
  await h.emit("main", "navigate", "settings");
  check(await visible(main.locator('[data-view="settings"]'), 15000), `[${language}] the settings view shows`);
  const t = (key, values) => text(language, key, values);
  return { h, p, main, dialogs, t, language, signIn: (deviceId, extra = {}) => signIn(h, server, { deviceId, ...extra }) };
}

export const card = (main) => main.locator("#sync");
export const openDialog = (main, hasText) => main.locator("dialog[open]", hasText ? { hasText } : {});

// Confirms the kit's question dialog that shows `title`.
export async function confirm(main, title, label) {
  const d = openDialog(main, title);
  if (!(await visible(d, 5000))) return false;
  await d.getByRole("button", { name: label, exact: true }).click();
  return until(async () => (await d.count()) === 0, 5000);
}

// A toast with this text was shown (each shown toast counts for one check).
export const toast = (main, want, ms = 15000) => toastShown(main, want, ms);

// The 24 words of the recovery dialog on screen, in order.
export async function shownWords(main) {
  return main.locator(".sync-recovery-text").allInnerTexts();
}

// Answers the check step with the right words (or `wrong` in place of the first).
export async function answerCheck(main, words, wrong = null) {
  const inputs = main.locator("input[data-word]");
  const n = await inputs.count();
  for (let i = 0; i < n; i++) {
    const input = inputs.nth(i);
    const index = Number(await input.getAttribute("data-word"));
    await input.fill(i === 0 && wrong ? wrong : words[index - 1]);
  }
}
