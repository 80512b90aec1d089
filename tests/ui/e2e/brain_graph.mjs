// The knowledge galaxy against the real core, with recordings it has learned:
// the 3D scene with bloom by default and its mode across a reload, the map when
// the scene cannot be made after the probe (with the hint) or when the browser
// has no WebGL at all (without it), the connections tab of a recording, and
// screenshots of the galaxy in both modes and of the connections.

import path from "node:path";
import { check, launchChromium, openPages, settled, shot, startHarness, text, until, visible } from "./driver.mjs";
import { calls, checkedShots, command, seed, TZ } from "./libraryKit.mjs";

const MODE_KEY = "dovar.brain.view-mode";

// Meetings, which the knowledge base admits without being asked.
async function learnRecordings(h) {
  const ids = [];
  for (const title of ["Harbour walk", "Budget meeting", "Garden plan"]) {
    const body = `${title}: Anna and Jonas agreed on the ${title.toLowerCase()} schedule and the costs for next month.`;
    ids.push(await seed(h, { title, category: "meeting", text: body, rawText: body, rulesText: body }));
  }
  await command(h, "brain_enable", {});
  const ready = await until(async () => {
    const s = await command(h, "brain_status", {});
    return s.enabled && s.ready && s.pending === 0 ? s : null;
  }, 90000, 250);
  return { ids, ready };
}

async function openGalaxy(main, h) {
  // The tour comes once per installation of the storage; this suite is not about it.
  await main.evaluate(() => localStorage.setItem("dovar.brain.tour-done", "1"));
  await h.emit("main", "navigate", "brain");
  return visible(main.locator(".galaxy-view"), 60000);
}

// Whether the scene's canvas shows more than its background: a blank galaxy is a fault.
async function drawsSomething(main) {
  const canvas = main.locator(".galaxy-canvas canvas").first();
  if (!(await visible(canvas, 20000))) return false;
  return until(async () => {
    const png = await canvas.screenshot().catch(() => null);
    if (!png) return false;
    // A screenshot of one flat colour compresses to almost nothing.
    return png.length > 6000;
  }, 20000, 500);
}

async function behaviour({ browser, harnessPath, artifacts }) {
  const tag = "[en]";
  const t = (key, values) => text("en", key, values);
  const h = await startHarness(harnessPath, "en", { env: { TZ } });
  let p = null;
  try {
    const { ids, ready } = await learnRecordings(h);
    check(ready !== null, `${tag} the knowledge base learned the recordings: ${JSON.stringify(ready)}`);
    p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ } });
    let main = p.main;
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    check(await openGalaxy(main, h), `${tag} the galaxy tab shows`);

    // ---- default flags: WebGL through the software renderer, so 3D with bloom ----
    check(await until(async () => (await main.locator('.galaxy-view[data-mode="3d"]').count()) === 1, 10000), `${tag} the galaxy starts in 3D`);
    check(await visible(main.locator('.galaxy-3d canvas'), 20000), `${tag} the 3D scene has its canvas`);
    check(await drawsSomething(main), `${tag} the 3D scene draws`);
    check((await main.locator(".galaxy-webgl-hint").count()) === 0, `${tag} no fallback hint while 3D works`);
    const dock = main.getByRole("toolbar", { name: t("brain.zoom.dock") });
    check(await visible(dock, 5000), `${tag} the zoom dock shows`);
    await shot(main, path.join(artifacts, "brain-galaxy-3d-en.png"));

    // ---- the mode radio: the map, kept across a reload ----
    await dock.getByRole("radio", { name: t("brain.zoom.map") }).click();
    check(await until(async () => (await main.locator('.galaxy-view[data-mode="2d"] .graph-map-2d canvas').count()) > 0, 10000), `${tag} the map radio draws the 2D map`);
    check((await main.evaluate((k) => localStorage.getItem(k), MODE_KEY)) === "2d", `${tag} the mode is stored`);
    await shot(main, path.join(artifacts, "brain-galaxy-2d-en.png"));
    await main.reload({ timeout: 60000 });
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is back after the reload`);
    check(await openGalaxy(main, h), `${tag} the galaxy shows after the reload`);
    check(await until(async () => (await main.locator('.galaxy-view[data-mode="2d"]').count()) === 1, 10000), `${tag} the map survives the reload`);
    await dock.getByRole("radio", { name: t("brain.zoom.galaxy") }).click({ noWaitAfter: true });
    check(await until(async () => (await main.locator('.galaxy-view[data-mode="3d"]').count()) === 1, 60000), `${tag} the galaxy radio goes back to 3D`);

    // ---- below 1,100 px the filters wait behind their button; the range reaches the core ----
    const panel = main.locator(".galaxy-filters");
    const boxWidth = await main.locator(".galaxy-view").evaluate((el) => el.clientWidth);
    check(boxWidth < 1100 && (await panel.count()) === 0, `${tag} a ${boxWidth} px galaxy hides the filter panel`);
    await main.locator(".galaxy-filter-button").click();
    check(await visible(panel, 5000), `${tag} the filter button opens it`);
    const before = (await h.dispatched()).length;
    const slider = panel.locator('input[type="range"]');
    await slider.focus();
    await main.keyboard.press("Home");
    const ranged = await until(async () => (await calls(h, "knowledge_graph", before)).find((c) => typeof c[2]?.filter?.fromMs === "number") ?? null, 10000);
    check(ranged !== null, `${tag} the week range sends fromMs to knowledge_graph: ${JSON.stringify(ranged?.[2])}`);
    check(await visible(panel.getByText(t("brain.filter.time_week")), 3000), `${tag} the panel names the week`);
    check(await visible(main.locator(".galaxy-filter-button .galaxy-badge, .galaxy-filters .brain-link"), 10000), `${tag} a reset link shows with an active filter`);
    await panel.getByRole("button", { name: t("brain.filter.reset") }).click();
    await panel.locator(".brain-close").click();
    check(await until(async () => (await panel.count()) === 0, 3000), `${tag} closing hides the panel again`);

    // ---- Escape in the search field clears it and stays on the level ----
    const search = main.getByRole("combobox", { name: t("brain.search.placeholder") });
    await search.fill("Harbour");
    await main.keyboard.press("Escape");
    check((await search.inputValue()) === "", `${tag} Escape clears the search field`);
    check((await main.locator(".galaxy-crumbs button").count()) === 1 && (await main.locator('.galaxy-view[data-level="galaxy"]').count()) === 1, `${tag} and stays at the galaxy`);

    // ---- zoom keys and the wheel never zoom the page ----
    const zoomed = await main.evaluate(() => {
      const box = document.querySelector(".galaxy-view");
      const wheel = new WheelEvent("wheel", { deltaY: 120, bubbles: true, cancelable: true });
      box.dispatchEvent(wheel);
      return wheel.defaultPrevented;
    });
    check(zoomed, `${tag} a wheel over the galaxy is the view's own`);

    // ---- the connections tab of a recording ----
    await h.emit("main", "navigate", "library");
    await main.locator(`.recording-row[data-id="${ids[0]}"]`).click();
    const tabs = main.getByRole("tablist");
    check(await visible(tabs, 15000), `${tag} the recording opens`);
    const connections = tabs.getByRole("tab", { name: new RegExp(t("brain.entry.tab")) });
    check(await visible(connections, 5000), `${tag} the recording shows the connections tab while the feature is on`);
    await connections.click();
    const settled = await until(async () => {
      if ((await main.locator(".connections-empty").count()) > 0) return "empty";
      if ((await main.locator(".connections-row").count()) > 0) return "rows";
      return null;
    }, 20000);
    check(settled !== null, `${tag} the connections settle into rows or the empty state (${settled})`);
    if (settled === "rows") {
      check(await visible(main.getByRole("img", { name: t("brain.entry.system") }).locator("canvas"), 10000), `${tag} the connections draw their map`);
      const first = main.locator(".connections-row").first();
      const node = await first.getAttribute("data-node");
      await first.click();
      check(await until(async () => (await main.locator(".galaxy-view").count()) === 1, 15000), `${tag} a connection opens the knowledge view at ${node}`);
    } else {
      check(await visible(main.getByText(t("brain.entry.none")), 3000), `${tag} no connections reads "${t("brain.entry.none")}"`);
    }
    await shot(main, path.join(artifacts, "brain-connections-en.png"));
    await p.close();
    p = null;

    // ---- the scene fails after the probe succeeded: the map, with the hint ----
    p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ } });
    main = p.main;
    await main.addInitScript(() => {
      const real = HTMLCanvasElement.prototype.getContext;
      let probes = 0;
      HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
        if (kind === "webgl2" || kind === "webgl") {
          probes += 1;
          // The view's probe asks once; the scene's own request fails.
          if (probes > 1) return null;
        }
        return real.call(this, kind, ...rest);
      };
    });
    await main.evaluate((k) => localStorage.setItem(k, "3d"), MODE_KEY);
    await main.reload({ timeout: 60000 });
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up with a failing scene`);
    check(await openGalaxy(main, h), `${tag} the galaxy shows with a failing scene`);
    check(await until(async () => (await main.locator('.galaxy-view[data-mode="2d"]').count()) === 1, 15000), `${tag} a failing scene falls back to the map`);
    check(await visible(main.getByText(t("brain.galaxy.webgl_failed")), 5000), `${tag} and says so: "${t("brain.galaxy.webgl_failed")}"`);
    check(await visible(main.locator(".graph-map-2d canvas"), 10000), `${tag} the map draws instead`);
    await shot(main, path.join(artifacts, "brain-galaxy-fallback-en.png"));
  } finally {
    if (p) await p.close();
    await h.stop();
  }
}

// A browser without WebGL: the map from the start, and no hint, whatever was stored.
async function withoutWebGl({ harnessPath, artifacts }) {
  const tag = "[en, no WebGL]";
  const browser = await launchChromium(["--disable-webgl", "--disable-sync"]);
  const h = await startHarness(harnessPath, "en", { env: { TZ } });
  let p = null;
  try {
    const { ready } = await learnRecordings(h);
    check(ready !== null, `${tag} the knowledge base learned the recordings`);
    p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ } });
    const main = p.main;
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    // A stored "3d" from an earlier machine must not matter.
    await main.evaluate((k) => localStorage.setItem(k, "3d"), MODE_KEY);
    check(await openGalaxy(main, h), `${tag} the galaxy tab shows`);
    check(await until(async () => (await main.locator('.galaxy-view[data-mode="2d"]').count()) === 1, 10000), `${tag} the galaxy starts as the map`);
    check(await visible(main.locator(".graph-map-2d canvas"), 10000), `${tag} the map has its canvas`);
    await settled(main);
    check((await main.locator(".galaxy-webgl-hint").count()) === 0, `${tag} no hint without WebGL`);
    const galaxyRadio = main.getByRole("radio", { name: text("en", "brain.zoom.galaxy") });
    check(await galaxyRadio.isDisabled(), `${tag} the 3D radio is off`);
    await shot(main, path.join(artifacts, "brain-galaxy-nowebgl-en.png"));
  } finally {
    if (p) await p.close();
    await h.stop();
    await browser.close();
  }
}

// German: the galaxy in both modes, its filter panel and the connections, in
// light and dark, nothing cut, nothing overlapping, no policy violation.
async function german({ browser, harnessPath, artifacts }) {
  const tag = "[de]";
  const t = (key, values) => text("de", key, values);
  const h = await startHarness(harnessPath, "de", { env: { TZ } });
  let p = null;
  try {
    const { ids, ready } = await learnRecordings(h);
    check(ready !== null, `${tag} the knowledge base learned the recordings`);
    p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ, viewport: { width: 1280, height: 800 } } });
    const main = p.main;
    await main.evaluate(() => {
      window.__violations = 0;
      document.addEventListener("securitypolicyviolation", () => (window.__violations += 1));
    });
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    await h.emit("main", "navigate", "brain");
    const tour = main.locator(".brain-tour-card");
    check(await visible(tour, 60000), `${tag} the tour shows the first time`);
    await checkedShots(main, artifacts, "brain-tour-de", tag, ".brain-tour-card");
    await tour.getByRole("button", { name: t("brain.tour.skip") }).click();
    check(await until(async () => (await main.locator('.galaxy-view[data-mode="3d"] .galaxy-3d canvas').count()) === 1, 20000), `${tag} the galaxy draws in 3D`);
    await settled(main);
    await checkedShots(main, artifacts, "brain-galaxy-3d-de", tag, ".galaxy-view");
    await main.getByRole("radio", { name: t("brain.zoom.map") }).click();
    check(await until(async () => (await main.locator(".graph-map-2d canvas").count()) > 0, 10000), `${tag} the map draws`);
    await settled(main);
    await checkedShots(main, artifacts, "brain-galaxy-2d-de", tag, ".galaxy-view");
    // Below 1,100 pixels the filters wait behind their button.
    const filterButton = main.locator(".galaxy-filter-button");
    if (await visible(filterButton, 2000, { patient: false })) await filterButton.click();
    check(await visible(main.locator(".galaxy-filters"), 5000), `${tag} the filter panel opens`);
    await checkedShots(main, artifacts, "brain-filters-de", tag, ".galaxy-filters");
    await main.evaluate(() => document.querySelector(".galaxy-filters .brain-close")?.click());
    await h.emit("main", "navigate", "library");
    await main.locator(`.recording-row[data-id="${ids[1]}"]`).click();
    const tab = main.getByRole("tab", { name: new RegExp(t("brain.entry.tab")) });
    check(await visible(tab, 15000), `${tag} the connections tab shows`);
    await tab.click();
    check(
      await until(async () => (await main.locator(".connections-empty, .connections-row").count()) > 0, 20000),
      `${tag} the connections settle`,
    );
    await checkedShots(main, artifacts, "brain-connections-de", tag);
    check((await main.evaluate(() => window.__violations)) === 0, `${tag} no security policy violation`);
  } finally {
    if (p) await p.close();
    await h.stop();
  }
}

// Each language, and the browser without WebGL, is a CTest entry of its own.
export const parts = {
  en: behaviour,
  nowebgl: withoutWebGl,
  de: german,
};

export async function run(ctx) {
  await Promise.all([parts.en(ctx), parts.nowebgl(ctx), parts.de(ctx)]);
}
