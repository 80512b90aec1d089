// Kit behaviour that needs a real browser, on the test-only gallery page
// (built by frontend/vite.gallery.config.ts), served to Chromium by routing.

import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { check, clippedTexts, pauseClock, settled, skipMotion, shot, text, until, visible } from "./driver.mjs";

const ORIGIN = "http://gallery.test";
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".svg": "image/svg+xml" };

// `motion`: the page's own motion, for the check of what reduced motion leaves.
// `clock`: Playwright's clock on the page, installed with these options.
async function openGallery(browser, galleryDir, language, options = {}, { motion = false, clock = null } = {}) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 }, ...options });
  if (!motion) await skipMotion(context);
  if (clock) await context.clock.install(clock);
  await context.route(`${ORIGIN}/**`, (route) => {
    const url = new URL(route.request().url());
    const file = path.join(galleryDir, url.pathname === "/" ? "index.html" : url.pathname);
    if (!file.startsWith(galleryDir) || !existsSync(file)) return route.fulfill({ status: 404, body: "" });
    return route.fulfill({ status: 200, contentType: TYPES[path.extname(file)] ?? "application/octet-stream", body: readFileSync(file) });
  });
  // Only the routed origin: anything else the page asks for is a fault.
  const strays = [];
  await context.route((url) => !url.href.startsWith(ORIGIN), (route) => {
    strays.push(route.request().url());
    return route.abort();
  });
  const page = await context.newPage();
  await page.goto(`${ORIGIN}/index.html?lang=${language}`);
  await page.locator(".kit-gallery").waitFor({ timeout: 20000 });
  return { context, page, strays };
}

const activeInDialog = (page) =>
  page.evaluate(() => {
    const d = document.querySelector("dialog[open]");
    return !!d && d.contains(document.activeElement);
  });
const answer = (page) => page.getByTestId("answer").innerText();

export async function run({ browser, galleryDir, artifacts }) {
  const gallery = path.resolve(galleryDir);
  check(existsSync(path.join(gallery, "index.html")), `the gallery is built in ${gallery}`);
  if (!existsSync(path.join(gallery, "index.html"))) return;

  const { context, page, strays } = await openGallery(browser, gallery, "en");
  try {
    // The modal takes the focus, Escape closes it and gives the focus back.
    const opener = page.getByRole("button", { name: "Modal", exact: true });
    await opener.click();
    check(await visible(page.locator("dialog[open]"), 3000), "the modal opens as a dialog");
    check(await activeInDialog(page), "the open modal holds the focus");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    check(await activeInDialog(page), "Tab stays inside the modal");
    await page.keyboard.press("Escape");
    check(await until(async () => (await page.locator("dialog[open]").count()) === 0, 3000), "Escape closes the modal");
    check(await opener.evaluate((el) => el === document.activeElement), "the focus goes back to the opener");

    // Confirmation: Cancel holds the focus, so Enter at once answers no; Tab reaches the
    // confirm button; Escape answers no. Each case starts from another answer.
    for (const [keys, want] of [
      [["Enter"], "false"],
      [["Tab", "Enter"], "true"],
      [["Escape"], "false"],
    ]) {
      await page.evaluate(() => (document.querySelector('[data-testid="answer"]').textContent = "-"));
      await page.getByRole("button", { name: "Confirm", exact: true }).click();
      check(await visible(page.locator("dialog[open]"), 3000), `the confirmation opens (${keys})`);
      check(await activeInDialog(page), `the confirmation holds the focus (${keys})`);
      for (const key of keys) await page.keyboard.press(key);
      check(await until(async () => (await answer(page)) === want, 3000), `${keys} on the confirmation answers ${want} (${await answer(page)})`);
      check(await until(async () => (await page.locator("dialog[open]").count()) === 0, 3000), `${keys} closes the confirmation`);
    }

    // The name prompt: blank is refused, Enter takes a name, trimmed.
    await page.getByRole("button", { name: "Ask name", exact: true }).click();
    await page.locator("dialog[open] input").fill("  ");
    await page.keyboard.press("Enter");
    await settled(page);
    check((await page.locator("dialog[open]").count()) === 1, "Enter on a blank name keeps the prompt open");
    await page.locator("dialog[open] input").fill("  Projekt  ");
    await page.keyboard.press("Enter");
    check(await until(async () => (await answer(page)) === "Projekt", 3000), `Enter takes the trimmed name (${await answer(page)})`);
    check(strays.length === 0, `the gallery asks for nothing outside its page (${strays})`);
  } finally {
    await context.close();
  }

  // Reduced motion: nothing animates or transitions.
  {
    const { context: c, page: g } = await openGallery(browser, gallery, "en", { reducedMotion: "reduce" }, { motion: true });
    try {
      await g.getByRole("button", { name: "Toast ok", exact: true }).click();
      await g.getByRole("button", { name: "Modal", exact: true }).click();
      const slow = await g.evaluate(() => {
        const seconds = (v) => Math.max(...v.split(",").map((s) => (s.trim().endsWith("ms") ? parseFloat(s) / 1000 : parseFloat(s))));
        const out = [];
        for (const el of document.querySelectorAll("*")) {
          const cs = getComputedStyle(el);
          const longest = Math.max(seconds(cs.animationDuration), seconds(cs.transitionDuration));
          if (longest > 0.011) out.push(`${el.tagName.toLowerCase()}.${el.className} ${longest}s`);
        }
        return out;
      });
      check(slow.length === 0, `reduced motion leaves nothing moving (${slow.slice(0, 5)})`);
    } finally {
      await c.close();
    }
  }

  // Screenshots: the whole gallery, a dialog and toasts, light and dark, English and German.
  for (const language of ["en", "de"]) {
    for (const scheme of ["light", "dark"]) {
      const { context: c, page: g } = await openGallery(browser, gallery, language, { colorScheme: scheme, reducedMotion: "reduce" }, { clock: {} });
      try {
        const tag = `[${language}, ${scheme}]`;
        const dark = await g.evaluate(() => document.documentElement.classList.contains("dark"));
        check(dark === (scheme === "dark"), `${tag} the gallery takes the ${scheme} theme`);
        const cut = await clippedTexts(g, ".kit-gallery");
        check(cut.length === 0, `${tag} no text of the gallery is cut (${cut})`);
        // The window as tall as the page, so the fixed grain and backgrounds cover all of it.
        const height = await g.evaluate(() => document.documentElement.scrollHeight);
        await g.setViewportSize({ width: 1200, height });
        await shot(g, path.join(artifacts, `gallery-${language}-${scheme}.png`));
        await g.setViewportSize({ width: 1200, height: 900 });
        // The page's clock stands still first: on a loaded machine the dialog came
        // later than the "ok" toast's 3.5 s, and that toast had gone.
        await pauseClock(g);
        for (const name of ["Toast ok", "Toast bad", "Toast action"]) await g.getByRole("button", { name, exact: true }).click();
        await g.getByRole("button", { name: "Delete", exact: true }).click();
        await visible(g.locator("dialog[open]"), 3000);
        const cancel = text(language, "common.cancel");
        check(await visible(g.locator("dialog[open]").getByRole("button", { name: cancel }), 3000), `${tag} the delete confirmation's "${cancel}"`);
        // Every toast is drawn over the dialog's backdrop, not under it.
        const covered = await g.evaluate(() =>
          [...document.querySelectorAll(".kit-toast")].filter((toast) => {
            const r = toast.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return !hit || !toast.contains(hit);
          }).length,
        );
        const toasts = await g.locator(".kit-toast").count();
        check(toasts === 3 && covered === 0, `${tag} all ${toasts} toasts are over the open dialog (${covered} covered)`);
        await shot(g, path.join(artifacts, `gallery-dialog-toasts-${language}-${scheme}.png`));
      } finally {
        await c.close();
      }
    }
  }
}
