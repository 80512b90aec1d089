// Signing in from the account card against the real core, with the harness's
// test opener in place of a browser: an address no browser takes is said as
// such (never "Your browser is open"); an opened one says so, names when the
// wait ends, and its "Cancel sign-in" stays clear of the "Load models" bar on
// a short window; a wait nobody answers ends at its deadline and says so.

import { check, openPages, startHarness, text, until, visible } from "./driver.mjs";
import { TZ } from "./libraryKit.mjs";

export async function run({ browser, harnessPath, language }) {
  const tag = `[${language}]`;
  const t = (key, values) => text(language, key, values);
  const h = await startHarness(harnessPath, language, { env: { TZ } });
  await h.control({ action: "browser", opens: false });
  // Short enough that the account card's lower part meets the action bar.
  const p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ, viewport: { width: 1000, height: 520 } } });
  const main = p.main;
  try {
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    check(await visible(main.locator(".pill-record", { hasText: t("pill.load_models") }), 10000), `${tag} the "${t("pill.load_models")}" bar shows`);
    await h.emit("main", "navigate", "settings");
    const account = main.locator('.settings-slot[data-card="account"]');
    const signIn = account.getByRole("button", { name: t("login.sign_in"), exact: true });
    check(await visible(signIn, 15000), `${tag} the account card offers sign-in`);
    await main.evaluate((said) => {
      window.__saidOpen = false;
      new MutationObserver(() => {
        if (document.body.innerText.includes(said)) window.__saidOpen = true;
      }).observe(document.body, { childList: true, subtree: true, characterData: true });
    }, t("account.waiting_body"));

    // No browser takes the address.
    await signIn.click();
    const noBrowser = main.locator(".kit-toast-bad", { hasText: t("account.native.cloud.no_browser") });
    check(await visible(noBrowser, 15000), `${tag} no browser: "${t("account.native.cloud.no_browser")}"`);
    check(!(await main.evaluate(() => window.__saidOpen)), `${tag} and never "Your browser is open"`);
    check(await visible(signIn, 5000), `${tag} the card offers sign-in again`);
    await noBrowser.locator(".kit-toast-close").click();

    // A browser opens it.
    await h.control({ action: "browser", opens: true });
    await signIn.click();
    const waiting = account.locator('.sign-in-waiting[data-browser="open"]');
    check(await visible(waiting, 15000), `${tag} once opened the card says so`);
    const opened = await h.control({ action: "browser", opens: true });
    check(Array.isArray(opened) && opened.length === 2 && opened.every((u) => u.startsWith("https://")), `${tag} the opener was given the address twice: ${JSON.stringify(opened)}`);
    const body = await waiting.innerText();
    check(body.includes(t("account.waiting_body")) && body.includes(t("account.waiting_timeout", { minutes: 5 })), `${tag} with when the wait ends: ${JSON.stringify(body)}`);
    const cancel = waiting.getByRole("button", { name: t("account.waiting_cancel") });
    const free = await until(
      () =>
        cancel.evaluate((el) => {
          const r = el.getBoundingClientRect();
          const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return top !== null && el.contains(top);
        }),
      5000,
    );
    const over = free ? "" : await cancel.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      const col = el.closest(".main-column");
      const bar = document.querySelector(".pill-app-bar")?.getBoundingClientRect();
      return `${top?.className} at ${Math.round(r.top)}–${Math.round(r.bottom)} of ${window.innerHeight}; column ${col?.scrollTop}/${col?.scrollHeight}/${col?.clientHeight}; bar ${bar?.top}–${bar?.bottom}`;
    });
    check(free, `${tag} nothing lies over "${t("account.waiting_cancel")}" ${over}`);
    await cancel.click();
    check(await until(async () => (await account.locator(".sign-in-waiting").count()) === 0, 10000), `${tag} Cancel ends the wait`);
    check(await visible(signIn, 5000), `${tag} and the card offers sign-in again`);
    check((await main.locator(".kit-toast-bad").count()) === 0, `${tag} a cancel is no error`);

    // Nobody answers in the browser: the wait ends at its deadline and says so.
    await h.control({ action: "sign_in_deadline", ms: 2000 });
    await signIn.click();
    const tooLong = main.locator(".kit-toast-bad", { hasText: t("account.errors.E-ACCOUNT-03") });
    check(await visible(tooLong, 20000), `${tag} the wait ends: "${t("account.errors.E-ACCOUNT-03")}"`);
    check(await until(async () => (await account.locator(".sign-in-waiting").count()) === 0, 5000), `${tag} the card no longer waits`);
    check(await visible(signIn, 5000), `${tag} and offers sign-in again`);
  } finally {
    await p.close();
    await h.stop();
  }
}
