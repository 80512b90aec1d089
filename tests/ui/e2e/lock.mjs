// The app lock: only the lock screen while locked, the fake authentication's
// answers, and the pill page unaffected.

import path from "node:path";
import { check, clippedTexts, openPages, shot, startHarness, text, until, useScheme, visible } from "./driver.mjs";

// Light and dark, each checked for cut text and for the scheme's own background.
async function shootBoth(page, stem, tag) {
  for (const scheme of ["light", "dark"]) {
    await useScheme(page, scheme);
    const background = await page.evaluate(() => getComputedStyle(document.querySelector(".lock-screen")).backgroundColor);
    const want = scheme === "dark" ? "rgb(14, 17, 22)" : "rgb(241, 241, 238)";
    check(background === want, `${tag} the ${scheme} lock screen is on the sidebar colour (${background})`);
    const cut = await clippedTexts(page, ".lock-screen");
    check(cut.length === 0, `${tag} no text of the lock screen is cut, ${scheme} (${cut})`);
    await shot(page, `${stem}-${scheme}.png`);
  }
  await useScheme(page, "light");
}

export async function run({ browser, harnessPath, artifacts, language }) {
  const tag = `[${language}]`;
  const h = await startHarness(harnessPath, language);
  const p = await openPages(browser, h);
  try {
    const { main, pill } = p;
    check(await visible(main.locator(".sidebar"), 20000), `${tag} the frame is up before locking`);
    const configured = await main.evaluate(() =>
      window.__dovarHost.invoke("lock_configure", { enabled: true, timeoutMinutes: 5 }).then(() => "ok", (e) => e),
    );
    check(configured === "ok", `${tag} lock_configure: ${JSON.stringify(configured)}`);
    await h.control({ action: "auth", accept: false });
    await main.evaluate(() => window.__dovarHost.invoke("lock_now"));

    check(await visible(main.locator(".lock-screen"), 10000), `${tag} lock_now shows the lock screen`);
    const leftovers = await main.evaluate(() => document.querySelectorAll(".sidebar, .main-content, .app-shell").length);
    check(leftovers === 0, `${tag} nothing of the frame stays under the lock screen (${leftovers})`);
    check((await main.locator(".lock-title").innerText()) === text(language, "security.lock.title"), `${tag} the lock title`);
    await shootBoth(main, path.join(artifacts, `lock-${language}`), tag);

    // A refused attempt: the message and its code.
    await main.locator(".lock-screen button").first().click();
    const message = text(language, "security.native.errors.E-LOCK-02");
    const shown = await until(async () => {
      const t = await main.locator(".lock-error").innerText().catch(() => "");
      return t.includes(message) && t.includes("(E-LOCK-02)") ? t : null;
    }, 10000);
    check(shown !== null, `${tag} a failed unlock shows E-LOCK-02's message and code: ${JSON.stringify(await main.locator(".lock-error").innerText().catch(() => ""))}`);
    await shootBoth(main, path.join(artifacts, `lock-error-${language}`), tag);

    // The pill keeps its own commands and events while main is locked.
    const state = await pill.evaluate(() => window.__dovarHost.invoke("pill_state").then(() => "resolved", (e) => e));
    check(state === "resolved", `${tag} pill_state from the pill while locked: ${JSON.stringify(state)}`);
    await h.emit("pill", "pill-state", { state: "ready", mode: "dictation", elapsedSeconds: null, silent: false, silenceBeep: 0 });
    check(await visible(pill.locator('.pill-capsule[data-phase="ready"]'), 5000), `${tag} the pill shows a state while main is locked`);

    // An accepted attempt brings the frame back.
    await h.control({ action: "auth", accept: true });
    await main.locator(".lock-screen button").first().click();
    check(await visible(main.locator(".sidebar"), 10000), `${tag} a successful unlock brings the frame back`);
    check((await main.locator(".lock-screen").count()) === 0, `${tag} the lock screen is gone`);
  } finally {
    await p.close();
    await h.stop();
  }
}
