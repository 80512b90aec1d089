// Shared by the library, search and folder suites: a harness in one time zone
// with the browser in the same, recordings seeded through the store, the
// shell's pop-up menus and file dialogs answered by the test.

import path from "node:path";
import { check, clippedTexts, openPages, overlappingTexts, shot, startHarness, until, useScheme, visible } from "./driver.mjs";

export const TZ = "Europe/Berlin";
export const DAY = 24 * 3600 * 1000;

// Noon of the local day `days` before today, in the suite's time zone. The
// same instant on every call: the zone's offset is taken in whole minutes, so
// neither the milliseconds the local time string drops nor the time between
// two clock reads reach it (a noon one second late failed a ZIP date check).
export function daysAgo(days) {
  const at = Date.now();
  const now = new Date(new Date(at).toLocaleString("en-US", { timeZone: TZ }));
  const offset = Math.round((at - now.getTime()) / 60000) * 60000;
  now.setHours(12, 0, 0, 0);
  return now.getTime() + offset - days * DAY;
}

export async function startLibrary(browser, harnessPath, language, { clock = null } = {}) {
  const h = await startHarness(harnessPath, language, { env: { TZ } });
  const menus = { next: [], shown: [] };
  const dialogs = { save: [], answers: [] };
  const pick = (items, label) => {
    for (const item of items ?? []) {
      if (item.text === label && item.id) return item.id;
      const inner = pick(item.items, label);
      if (inner) return inner;
    }
    return null;
  };
  const p = await openPages(browser, h, {
    pill: false,
    clock,
    context: { timezoneId: TZ },
    shellAnswers: {
      // Each pop-up takes the next planned choice: a list of labels down the submenus, the last one chosen.
      "menu.popup": (args) => {
        menus.shown.push(args.items);
        const want = menus.next.shift();
        return want ? pick(args.items, want) : null;
      },
      // A save dialog answers the test's next path.
      "dialog.save": (args) => {
        dialogs.save.push(args);
        return dialogs.answers.shift() ?? null;
      },
    },
  });
  const main = p.main;
  check(await visible(main.locator(".sidebar"), 30000), `[${language}] the frame is up`);
  await h.emit("main", "navigate", "library");
  check(await visible(main.locator('[data-view="library"]'), 15000), `[${language}] the library view shows`);
  return { h, p, main, menus, dialogs };
}

export async function seed(h, vorgang, audioSeconds, copies) {
  const body = { action: "seed_recording", vorgang };
  if (audioSeconds) body.audioSeconds = audioSeconds;
  if (copies) body.copies = copies;
  const id = await h.control(body);
  if (typeof id !== "string") throw new Error(`seed_recording: ${JSON.stringify(id)}`);
  return id;
}

// A command as the main window sends it; throws the core's error.
export async function command(h, name, args) {
  const answer = await h.invoke("main", name, args);
  if (!answer.ok) throw new Error(`${name}: ${JSON.stringify(answer.error)}`);
  return answer.value;
}

// Reloads the view's lists the way the core's events do.
export async function reload(h) {
  await h.emit("main", "vorgang-updated", { id: "" });
}

export const rowOf = (main, id) => main.locator(`.recording-row[data-id="${id}"]`);

// Calls of `name` since index `from`, as [label, name, args].
export async function calls(h, name, from = 0) {
  return (await h.dispatched(from)).filter(([, n]) => n === name);
}

// A screenshot in light and dark that has no cut and no overlapping text.
export async function checkedShots(main, artifacts, name, tag, selector = ".main-content") {
  for (const scheme of ["light", "dark"]) {
    await useScheme(main, scheme);
    const cut = await clippedTexts(main, selector);
    check(cut.length === 0, `${tag} ${name} (${scheme}): no text is cut (${cut})`);
    const over = await overlappingTexts(main, selector);
    check(over.length === 0, `${tag} ${name} (${scheme}): no texts overlap (${over})`);
    await shot(main, path.join(artifacts, `${name}-${scheme}.png`));
  }
  await useScheme(main, "light");
}

export { until };
