// The knowledge views over a learned knowledge base (the harness's
// "seed_knowledge": three groups, a person quoted 30 times, a folder, a
// recording taken out and dictations left out): the galaxy's groups, systems
// and planets and the way back, the zoom guard after a click, the filters, a
// list tab's keys and panel, the library's dots and its add and remove, the
// recording view's chip and connections, and the overview's hint.

import path from "node:path";
import { check, openPages, settled, shot, startHarness, text, until, visible } from "./driver.mjs";
import { calls, checkedShots, command, TZ } from "./libraryKit.mjs";

const MODE_KEY = "dovar.brain.view-mode";
const TOUR_KEY = "dovar.brain.tour-done";

// The seeded base, learned and the worker idle again.
export async function seedKnowledge(h, { enable = true } = {}) {
  const seeded = await h.control({ action: "seed_knowledge", enable });
  if (!seeded || !Array.isArray(seeded.recordings)) throw new Error(`seed_knowledge: ${JSON.stringify(seeded)}`);
  if (enable) {
    const idle = await until(async () => {
      const s = await command(h, "brain_status", {});
      return s.enabled && s.ready && s.pending === 0 ? s : null;
    }, 90000, 250);
    if (!idle) throw new Error("the knowledge worker did not come to rest");
  }
  return seeded;
}

const level = (main) => main.locator(".galaxy-view").getAttribute("data-level");
const crumbs = async (main) => (await main.locator(".galaxy-crumbs button").allInnerTexts()).map((s) => s.trim());

// Where a drawn node of the map lies on the page: its laid-out position through
// the canvas's zoom transform, once both have come to rest.
async function mapPoint(main, layoutKey, id) {
  let last = null;
  return until(async () => {
    const now = await main.evaluate(
      ([key, nodeId]) => {
        const raw = localStorage.getItem(`dovar.brain.layout.${key}:2d`);
        const canvas = document.querySelector(".graph-map-2d canvas");
        const t = canvas && canvas.__zoom;
        const at = raw ? JSON.parse(raw)[nodeId] : null;
        if (!t || !at) return null;
        const r = canvas.getBoundingClientRect();
        return { x: Math.round(r.left + t.x + at[0] * t.k), y: Math.round(r.top + t.y + at[1] * t.k) };
      },
      [layoutKey, id],
    );
    const same = now && last && now.x === last.x && now.y === last.y;
    last = now;
    return same ? now : null;
  }, 20000, 300);
}

// Zoom-in steps of the wheel over the map, all at once.
async function wheelIn(main, steps) {
  await main.evaluate((n) => {
    const box = document.querySelector(".galaxy-view .galaxy-canvas");
    for (let i = 0; i < n; i++) box.dispatchEvent(new WheelEvent("wheel", { deltaY: -400, bubbles: true, cancelable: true }));
  }, steps);
}

async function openBrain(main, h) {
  await main.evaluate(([tour, mode]) => {
    localStorage.setItem(tour, "1");
    localStorage.setItem(mode, "2d");
  }, [TOUR_KEY, MODE_KEY]);
  await h.emit("main", "navigate", "brain");
  return visible(main.locator(".galaxy-view"), 60000);
}

async function graph({ browser, harnessPath, artifacts }) {
  const tag = "[en, graph]";
  const t = (key, values) => text("en", key, values);
  const h = await startHarness(harnessPath, "en", { env: { TZ } });
  let p = null;
  try {
    const seeded = await seedKnowledge(h);
    const core = await command(h, "knowledge_graph", { filter: {} });
    check(core.clusters.length === 3, `${tag} the core makes three groups: ${JSON.stringify(core.clusters.map((c) => c.label))}`);
    p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ } });
    const main = p.main;
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    check(await openBrain(main, h), `${tag} the galaxy shows`);

    // ---- the galaxy: one star system per group ----
    const clusterIds = await until(async () => {
      const raw = await main.evaluate(() => localStorage.getItem("dovar.brain.layout.galaxy:2d"));
      return raw ? Object.keys(JSON.parse(raw)) : null;
    }, 30000);
    check(clusterIds?.length === 3 && clusterIds.every((id) => id.startsWith("cluster:")), `${tag} the galaxy draws three groups: ${JSON.stringify(clusterIds)}`);
    check((await main.locator('.galaxy-view[data-nodes="3"]').count()) === 1, `${tag} and nothing else`);
    await shot(main, path.join(artifacts, "brain-seeded-galaxy-en.png"));

    // ---- a click on a group opens its system; a zoom-in right after it opens nothing ----
    const harbour = core.clusters.find((c) => c.label === seeded.clusters[0].name);
    check(harbour !== undefined, `${tag} the first group keeps its name "${seeded.clusters[0].name}"`);
    const brand = t("brainBrand.name");
    let attempt = null;
    for (let round = 0; round < 3; round++) {
      if ((await level(main)) !== "galaxy") {
        await main.locator(".galaxy-crumbs").getByRole("button", { name: brand }).click();
        await until(async () => (await main.locator('.galaxy-view[data-level="galaxy"][data-nodes="3"]').count()) === 1, 10000);
      }
      const point = await mapPoint(main, "galaxy", `cluster:${harbour?.id}`);
      if (!point) break;
      await main.mouse.move(point.x, point.y);
      const named = await visible(main.locator(".galaxy-tooltip", { hasText: seeded.clusters[0].name }), 5000);
      await main.evaluate(() => {
        window.__clickAt = null;
        document.addEventListener("pointerup", () => (window.__clickAt = performance.now()), { capture: true, once: true });
      });
      await main.mouse.click(point.x, point.y);
      // As soon as the system is drawn: a zoom-in far past the step to the next level.
      const since = await main.evaluate(async () => {
        const view = document.querySelector(".galaxy-view");
        const start = performance.now();
        while (!(view.dataset.level === "system" && Number(view.dataset.nodes) > 3) && performance.now() - start < 8000) {
          await new Promise((r) => setTimeout(r, 10));
        }
        if (view.dataset.level !== "system") return null;
        const box = view.querySelector(".galaxy-canvas");
        for (let i = 0; i < 8; i++) box.dispatchEvent(new WheelEvent("wheel", { deltaY: -400, bubbles: true, cancelable: true }));
        return performance.now() - (window.__clickAt ?? start);
      });
      attempt = { named, since, crumbs: await crumbs(main) };
      // A machine too slow to draw the system within the guard's time says nothing: try again.
      if (since === null || since < 1300) break;
    }
    check(attempt?.named, `${tag} pointing at the group names it`);
    check(attempt?.since != null, `${tag} the click opens the group's system`);
    check(JSON.stringify(attempt?.crumbs) === JSON.stringify([brand, seeded.clusters[0].name]), `${tag} the path reads "${brand} › ${seeded.clusters[0].name}": ${JSON.stringify(attempt?.crumbs)}`);
    check(attempt?.since != null && attempt.since < 1300, `${tag} the zoom-in came ${Math.round(attempt?.since ?? -1)} ms after the click`);
    const clickedAt = Date.now() - (attempt?.since ?? 0);
    await until(async () => Date.now() - clickedAt > 1500, 3000, 100);
    check((await level(main)) === "system", `${tag} a zoom-in within 1,400 ms of the click opens nothing`);
    // Past the guard the same zoom-in opens the nearest body.
    const zoomedIn = await until(async () => {
      await wheelIn(main, 8);
      return (await level(main)) === "planet";
    }, 15000, 400);
    check(zoomedIn, `${tag} past the guard a zoom-in opens the nearest node`);
    await shot(main, path.join(artifacts, "brain-seeded-zoomed-en.png"));

    // ---- Escape outside a field goes back one level ----
    await main.evaluate(() => document.activeElement?.blur?.());
    await main.keyboard.press("Escape");
    check(await until(async () => (await level(main)) === "system", 5000), `${tag} Escape outside a field goes back to the system`);

    // ---- Escape in the search field clears it and stays on the level ----
    const search = main.getByRole("combobox", { name: t("brain.search.placeholder") });
    await search.fill("Anna");
    await main.keyboard.press("Escape");
    check((await search.inputValue()) === "" && (await level(main)) === "system", `${tag} Escape in the search field clears it and stays at the system`);

    // ---- a person opens as a planet with 24 of its 30 quotes ----
    await search.fill(seeded.person.label);
    const option = main.locator(".brain-search-item", { hasText: seeded.person.label }).first();
    check(await visible(option, 15000), `${tag} the search finds ${seeded.person.label}`);
    await option.click();
    check(await until(async () => (await level(main)) === "planet", 10000), `${tag} the person opens as a planet`);
    check(
      JSON.stringify(await crumbs(main)) === JSON.stringify([brand, seeded.clusters[0].name, seeded.person.label]),
      `${tag} the planet's path goes through its system: ${JSON.stringify(await crumbs(main))}`,
    );
    const quotes = await until(async () => main.locator(".galaxy-view").getAttribute("data-quotes").then((q) => (Number(q) > 0 ? Number(q) : null)), 15000);
    check(quotes === 24, `${tag} the planet draws 24 of the ${seeded.person.quotes} quotes (${quotes})`);
    check(await visible(main.locator(".galaxy-profile").getByText("tide tables", { exact: false }), 10000), `${tag} the profile shows the person's note`);
    await shot(main, path.join(artifacts, "brain-seeded-planet-en.png"));
    await main.locator(".galaxy-crumbs").getByRole("button", { name: brand }).click();
    check(await until(async () => (await level(main)) === "galaxy", 5000), `${tag} the first step of the path goes back to the galaxy`);

    // ---- the folder filter reaches knowledge_graph ----
    const before = (await h.dispatched()).length;
    const filterButton = main.locator(".galaxy-filter-button");
    if (await visible(filterButton, 2000, { patient: false })) await filterButton.click();
    const panel = main.locator(".galaxy-filters");
    check(await visible(panel, 5000), `${tag} the filter panel opens`);
    await panel.locator("select").first().selectOption(seeded.folderId);
    const foldered = await until(async () => (await calls(h, "knowledge_graph", before)).find((c) => c[2]?.filter?.folderId === seeded.folderId) ?? null, 10000);
    check(foldered !== null, `${tag} the folder filter sends its folder to knowledge_graph: ${JSON.stringify((await calls(h, "knowledge_graph", before)).map((c) => c[2]))}`);
  } finally {
    if (p) await p.close();
    await h.stop();
  }
}

async function views({ browser, harnessPath, artifacts }) {
  const tag = "[en, views]";
  const t = (key, values) => text("en", key, values);
  const h = await startHarness(harnessPath, "en", { env: { TZ } });
  let p = null;
  try {
    const seeded = await seedKnowledge(h);
    // Each row menu takes the next planned label.
    const menus = { next: [] };
    const pick = (items, label) => {
      for (const item of items ?? []) {
        if (item.text === label && item.id) return item.id;
        const inner = pick(item.items, label);
        if (inner) return inner;
      }
      return null;
    };
    p = await openPages(browser, h, {
      pill: false,
      context: { timezoneId: TZ },
      shellAnswers: {
        "menu.popup": (args) => {
          menus.last = args.items;
          return pick(args.items, menus.next.shift());
        },
      },
    });
    const main = p.main;
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    check(await openBrain(main, h), `${tag} the knowledge view shows`);

    // ---- the people tab: the arrow keys move the selection, its panel takes 396 px ----
    await main.getByRole("tab", { name: new RegExp(t("brain.tabs.people")) }).click();
    const list = main.locator(".brain-list");
    const rows = list.locator('[role="option"]');
    check(await until(async () => (await rows.count()) >= 3, 15000), `${tag} the people tab lists the people (${await rows.count()})`);
    const selectedId = () => list.locator('[role="option"][aria-selected="true"]').getAttribute("id", { timeout: 3000 }).catch(() => null);
    await list.locator('[role="listbox"]').focus();
    await main.keyboard.press("ArrowDown");
    const first = await until(selectedId, 3000);
    await main.keyboard.press("ArrowDown");
    const second = await until(async () => {
      const id = await selectedId();
      return id && id !== first ? id : null;
    }, 3000);
    check(first !== null && second !== null, `${tag} ArrowDown selects the first person, then the next (${first}, ${second})`);
    await main.keyboard.press("ArrowUp");
    check(await until(async () => (await selectedId()) === first, 3000), `${tag} ArrowUp goes back to the first`);
    const room = () => list.evaluate((el) => getComputedStyle(el).paddingRight);
    check(await visible(list.locator(".brain-profile"), 5000) && (await room()) === "396px", `${tag} the profile takes 396 px beside the list (${await room()})`);
    await list.locator('[role="option"][aria-selected="true"]').click();
    check(await until(async () => (await room()) === "0px", 3000) && (await list.locator(".brain-profile").count()) === 0, `${tag} deselecting frees the 396 px (${await room()})`);

    // ---- the library: state dots, add on three rows, remove asks first ----
    await h.emit("main", "navigate", "library");
    const row = (id) => main.locator(`.recording-row[data-id="${id}"]`);
    check(await visible(row(seeded.recordings[0]), 15000), `${tag} the library lists the seeded recordings`);
    const dot = (id) => row(id).locator(".recording-row-brain");
    const dotClass = async (id) => (await dot(id).getAttribute("class", { timeout: 5000 }).catch(() => "")) ?? "";
    check(await until(async () => (await dotClass(seeded.recordings[0])).includes("brain-dot-indexed"), 15000), `${tag} a learned recording's dot reads indexed (${await dotClass(seeded.recordings[0])})`);
    check(await until(async () => (await dotClass(seeded.excluded)).includes("brain-dot-excluded-user"), 10000), `${tag} the recording taken out reads so (${await dotClass(seeded.excluded)})`);
    const colour = (id) => dot(id).evaluate((el) => getComputedStyle(el).backgroundColor);
    check((await colour(seeded.recordings[0])) !== (await colour(seeded.excluded)), `${tag} the two dots differ in colour (${await colour(seeded.recordings[0])}, ${await colour(seeded.excluded)})`);
    await shot(main, path.join(artifacts, "brain-seeded-library-en.png"));

    for (const id of seeded.dictations) await row(id).locator(".recording-row-main").click({ modifiers: ["Control"] });
    const bulk = main.locator(".library-bulk");
    check(await visible(bulk, 5000), `${tag} three rows are selected`);
    const from = (await h.dispatched()).length;
    await bulk.getByRole("button", { name: t("brain.library.add") }).click();
    const added = await until(async () => {
      const sent = await calls(h, "knowledge_source_set", from);
      return sent.length > 0 ? sent : null;
    }, 10000);
    check(added?.length === 1, `${tag} "${t("brain.library.add")}" sends one knowledge_source_set (${added?.length})`);
    const sentIds = added?.[0]?.[2]?.sourceIds ?? [];
    check(added?.[0]?.[2]?.include === true && sentIds.length === 3 && seeded.dictations.every((id) => sentIds.includes(id)), `${tag} with the three ids: ${JSON.stringify(added?.[0]?.[2])}`);

    await bulk.getByRole("button", { name: t("folders.clear_selection") }).click();
    check(await until(async () => (await bulk.count()) === 0, 5000), `${tag} the selection is cleared`);
    const before = (await h.dispatched()).length;
    menus.next.push(t("brain.library.remove"));
    await row(seeded.recordings[1]).click({ button: "right" });
    const ask = main.locator("dialog[open]");
    check(await visible(ask.getByText(t("brain.library.remove_title", { count: 1 })), 5000), `${tag} removing a row from its menu asks first (menu: ${JSON.stringify(menus.last)}; shown: ${JSON.stringify(await ask.allInnerTexts().catch(() => []))})`);
    await main.keyboard.press("Escape");
    check(await until(async () => (await main.locator("dialog[open]").count()) === 0, 5000), `${tag} Escape refuses`);
    check((await calls(h, "knowledge_source_set", before)).length === 0, `${tag} and sends nothing`);

    // ---- the recording view: the chip and the connections ----
    await row(seeded.recordings[1]).locator(".recording-row-main").click();
    check(await visible(main.locator(`[data-view="recording"][data-id="${seeded.recordings[1]}"]`), 15000), `${tag} the recording opens`);
    check(await visible(main.locator('.source-chip[data-state="indexed"]'), 15000), `${tag} the recording shows its knowledge chip`);
    const tab = main.getByRole("tab", { name: new RegExp(t("brain.entry.tab")) });
    check(await visible(tab, 10000), `${tag} and the connections tab`);
    await tab.click();
    check(await until(async () => (await main.locator(".connections-row").count()) > 0, 20000), `${tag} a learned recording has connections`);
    await shot(main, path.join(artifacts, "brain-seeded-connections-en.png"));
  } finally {
    if (p) await p.close();
    await h.stop();
  }
}

// The feature off: the overview offers it once, and closing the offer holds across a reload.
async function overview({ browser, harnessPath }) {
  const tag = "[en, overview]";
  const t = (key, values) => text("en", key, values);
  const h = await startHarness(harnessPath, "en", { env: { TZ } });
  let p = null;
  try {
    await seedKnowledge(h, { enable: false });
    p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ } });
    const main = p.main;
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    await h.emit("main", "navigate", "overview");
    const hint = main.locator(".knowledge-hint");
    check(await visible(hint, 20000), `${tag} the overview offers the knowledge feature`);
    check(await visible(hint.getByText(t("brain.overview.new_title")), 3000), `${tag} under "${t("brain.overview.new_title")}"`);
    await hint.getByRole("button", { name: t("brain.overview.dismiss") }).click();
    check(await until(async () => (await hint.count()) === 0, 5000), `${tag} closing hides it`);
    const from = (await h.dispatched()).length;
    await main.reload({ timeout: 60000 });
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is back after the reload`);
    await h.emit("main", "navigate", "overview");
    check(await visible(main.locator('[data-view="overview"]'), 15000), `${tag} the overview shows after the reload`);
    // The offer waits for the knowledge status: once that is answered and drawn, it would show.
    const known = await until(async () => (await calls(h, "brain_status", from)).length > 0, 15000);
    await settled(main);
    check(known && (await hint.count()) === 0, `${tag} and the offer stays closed`);
  } finally {
    if (p) await p.close();
    await h.stop();
  }
}

// German: the seeded galaxy, a system, a planet and the people tab, light and dark.
async function german({ browser, harnessPath, artifacts }) {
  const tag = "[de]";
  const t = (key, values) => text("de", key, values);
  const h = await startHarness(harnessPath, "de", { env: { TZ } });
  let p = null;
  try {
    const seeded = await seedKnowledge(h);
    p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ, viewport: { width: 1280, height: 800 } } });
    const main = p.main;
    await main.evaluate(() => {
      window.__violations = 0;
      document.addEventListener("securitypolicyviolation", () => (window.__violations += 1));
    });
    check(await visible(main.locator(".sidebar"), 30000), `${tag} the frame is up`);
    check(await openBrain(main, h), `${tag} the galaxy shows`);
    check(await until(async () => (await main.locator('.galaxy-view[data-nodes="3"]').count()) === 1, 30000), `${tag} three groups`);
    await checkedShots(main, artifacts, "brain-seeded-galaxy-2d-de", tag, ".galaxy-view");
    const search = main.getByRole("combobox", { name: t("brain.search.placeholder") });
    await search.fill(seeded.person.label);
    const option = main.locator(".brain-search-item", { hasText: seeded.person.label }).first();
    check(await visible(option, 15000), `${tag} the search finds the person`);
    await checkedShots(main, artifacts, "brain-seeded-search-de", tag, ".galaxy-view");
    await option.click();
    check(await until(async () => (await level(main)) === "planet", 10000), `${tag} the planet opens`);
    check(await until(async () => Number(await main.locator(".galaxy-view").getAttribute("data-quotes")) === 24, 15000), `${tag} with 24 quotes`);
    await checkedShots(main, artifacts, "brain-seeded-planet-2d-de", tag, ".galaxy-view");
    await main.locator(".galaxy-crumbs button").nth(1).click();
    check(await until(async () => (await level(main)) === "system", 5000), `${tag} the path's middle step opens the system`);
    check(await until(async () => Number(await main.locator(".galaxy-view").getAttribute("data-nodes")) > 3, 15000), `${tag} the system draws its nodes`);
    await checkedShots(main, artifacts, "brain-seeded-system-2d-de", tag, ".galaxy-view");
    // The software renderer can hold the page's thread for a while as the scene starts.
    await main.getByRole("radio", { name: t("brain.zoom.galaxy") }).click({ noWaitAfter: true });
    check(await until(async () => (await main.locator('.galaxy-view[data-mode="3d"] .galaxy-3d canvas').count()) === 1, 60000), `${tag} the system in 3D`);
    await checkedShots(main, artifacts, "brain-seeded-system-3d-de", tag, ".galaxy-view");
    await main.getByRole("tab", { name: new RegExp(t("brain.tabs.people")) }).click();
    const rows = main.locator('.brain-list [role="option"]');
    check(await until(async () => (await rows.count()) >= 3, 15000), `${tag} the people tab lists the people`);
    await rows.first().click();
    check(await visible(main.locator(".brain-profile"), 5000), `${tag} a person's profile opens`);
    await checkedShots(main, artifacts, "brain-seeded-people-de", tag, ".brain-view");
    check((await main.evaluate(() => window.__violations)) === 0, `${tag} no security policy violation`);
  } finally {
    if (p) await p.close();
    await h.stop();
  }
}

// Each part is a CTest entry of its own.
export const parts = { graph, views, overview, de: german };

export async function run(ctx) {
  await Promise.all(Object.values(parts).map((part) => part(ctx)));
}
