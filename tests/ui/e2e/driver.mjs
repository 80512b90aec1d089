// The driver shared by the browser checks: starts dovar-ui-harness, opens the
// built pages in Chromium with the shell's host object, carries their calls to
// the harness with the secret and pumps the core's events to them.

import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "../../../frontend/package.json"));
export const { chromium } = require("playwright-core");
// Headless Chromium as every browser check starts it, through chromium.sh; `args` add to the common flags.
export function launchChromium(args = []) {
  return chromium.launch({
    executablePath: path.join(here, "chromium.sh"),
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", ...args],
  });
}

export const failures = [];
export function check(ok, what) {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
  if (!ok) failures.push(what);
  return ok;
}
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What `promise` resolves to, or `late` once `ms` have passed; no timer outlives it.
export async function within(promise, ms, late) {
  let timer;
  const timeout = new Promise((r) => (timer = setTimeout(() => r(late), ms)));
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// A wait's limit only ends a wait that is failing, so limits are stretched for the
// slowest machine the suites run on: two cores with a build beside them run a suite
// at a third of its speed. A passing wait ends as soon as what it waits for is there.
export const PATIENCE = 4;

// How long the driver keeps an idle connection to a harness: below the 5 s after
// which the harness's server closes it.
export const KEEP_ALIVE_MS = 2000;

// Stops the page's clock `ahead` ms past the page's present time. The clock runs on until
// the stop arrives, so the margin covers a loaded machine's round trip; a stop in the page's
// past is refused.
export async function pauseClock(page, { clock = page.clock, ahead = 2000 } = {}) {
  await clock.pauseAt((await page.evaluate(() => Date.now())) + ahead);
}

// Polls `probe` until it returns something truthy or the time is up; the last value.
export async function until(probe, ms = 10000, step = 100) {
  const end = Date.now() + ms * PATIENCE;
  let value;
  for (;;) {
    value = await probe();
    if (value || Date.now() > end) return value;
    await sleep(step);
  }
}

// ---- The texts, straight from the core's documents ----------------------------------------

const i18nDir = path.join(here, "../../../i18n");
const tables = {};
// Chromium runs on Linux here, so the Linux overlay comes first, as the page lays it over.
function table(language) {
  if (!tables[language]) {
    const dir = path.join(i18nDir, language);
    tables[language] = [
      JSON.parse(readFileSync(path.join(i18nDir, "linux", language, "texts.json"), "utf8")),
      ...readdirSync(dir)
        .filter((f) => f.endsWith(".json"))
        .sort()
        .map((f) => JSON.parse(readFileSync(path.join(dir, f), "utf8"))),
    ];
  }
  return tables[language];
}
// The text of a dotted key in a language, `{{name}}` filled from `values`; a
// `count` picks the "_one" or "_other" form where the key has them.
export function text(language, key, values = {}) {
  const find = (k) => {
    for (const doc of table(language)) {
      let node = doc;
      for (const part of k.split(".")) node = node && typeof node === "object" ? node[part] : undefined;
      if (typeof node === "string") return node;
    }
    return undefined;
  };
  let found = find(key);
  if (found === undefined && values.count !== undefined) found = find(`${key}_${Number(values.count) === 1 ? "one" : "other"}`);
  if (found === undefined) throw new Error(`no text ${key} in ${language}`);
  return found.replace(/\{\{\s*(\w+)\s*\}\}/g, (_, n) => String(values[n] ?? ""));
}

// ---- The harness --------------------------------------------------------------------

export const BUNDLE = "org.kelpwerk.dovar-voice";

// `settings` goes into "settings.json" before the start; null writes none.
// `env` adds to the harness's environment (TZ, for one). `cloud`: a sync test server
// (startSyncServer) whose address becomes the harness's cloud.
export async function startHarness(harnessPath, language, { settings = { onboardingDone: true }, env = {}, cloud = null } = {}) {
  if (cloud) env = { DOVAR_CLOUD_BASE: cloud.base, ...env };
  const home = mkdtempSync(path.join(tmpdir(), "dovar-e2e-"));
  const dataFolder = path.join(home, ".local/share", BUNDLE);
  if (settings !== null) {
    mkdirSync(dataFolder, { recursive: true });
    writeFileSync(path.join(dataFolder, "settings.json"), JSON.stringify(settings));
  }
  const child = spawn(harnessPath, [], {
    env: { ...process.env, HOME: home, LANGUAGE: language, LANG: "C.UTF-8", XDG_DATA_HOME: "", XDG_CACHE_HOME: "", XDG_CONFIG_HOME: "", ...env },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve(signal ? signal : code)));
  const lines = createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the harness did not start")), 60000);
    lines.once("line", (line) => {
      clearTimeout(timer);
      resolve(line);
    });
    exited.then((code) => reject(new Error(`the harness ended with ${code}`)));
  });
  const { port, secret, audio } = JSON.parse(first);
  // The driver's own connections, closed before the harness is told to end: its
  // server waits out every idle kept-alive connection before it returns. The
  // server closes one idle for 5 s; a request sent on it just then is lost, so the
  // driver lets go of its idle connections first.
  const agent = new http.Agent({ keepAlive: true, timeout: KEEP_ALIVE_MS });
  const h = {
    port,
    secret,
    // The page's audio goes through the harness's own route, which answers as the audio scheme does.
    audioBase: `http://127.0.0.1:${port}/__audio/${audio}/`,
    home,
    dataFolder,
    language,
    exited,
    base: `http://127.0.0.1:${port}`,
    async stop() {
      agent.destroy();
      child.stdin.end();
      const t = setTimeout(() => child.kill("SIGKILL"), 10000);
      await exited;
      clearTimeout(t);
      rmSync(home, { recursive: true, force: true });
    },
  };
  // `signal` aborts the request (the event pump's wait when its pages close).
  h.request = (method, route, body, headers = {}, signal = undefined) =>
    new Promise((resolve, reject) => {
      const data = body === undefined ? undefined : JSON.stringify(body);
      const req = http.request(
        { host: "127.0.0.1", port, method, path: route, agent, signal, headers: { "X-Dovar-Secret": secret, Host: `127.0.0.1:${port}`, ...headers } },
        (res) => {
          const chunks = [];
          res.on("data", (c) => chunks.push(c));
          res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(chunks).toString("utf8") }));
        },
      );
      req.on("error", reject);
      if (data !== undefined) req.write(data);
      req.end();
    });
  h.invoke = async (label, name, args) => {
    const r = await h.request("POST", "/__bridge/invoke", { label, name, args });
    if (r.status !== 200) throw new Error(`invoke ${name}: HTTP ${r.status}`);
    return JSON.parse(r.text);
  };
  h.control = async (body) => JSON.parse((await h.request("POST", "/__bridge/control", body)).text);
  // The headless shell makes no pill window, so an event for the pill goes to every window.
  h.emit = (target, event, payload) =>
    h.control(target === "pill" ? { action: "emit", event, payload } : { action: "emit", target, event, payload });
  // The [label, name] pairs the core dispatched, from index `from` on.
  h.dispatched = async (from = 0) => (await h.control({ action: "dispatched" })).slice(from);
  return h;
}

// ---- The test sync server ----------------------------------------------------------------

// Starts sync-test-server (DOVAR_SYNC_TEST_SERVER, set by CTest) on a free port of
// 127.0.0.1: `base` goes to harnesses as DOVAR_CLOUD_BASE; `control` sends one line of
// its control input and resolves with its answer; `stop` ends it.
export async function startSyncServer(program = process.env.DOVAR_SYNC_TEST_SERVER) {
  if (!program) throw new Error("DOVAR_SYNC_TEST_SERVER names no sync-test-server");
  const child = spawn(program, [], { stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve(signal ? signal : code)));
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  let onPort;
  const portLine = new Promise((resolve, reject) => {
    onPort = resolve;
    setTimeout(() => reject(new Error("the sync test server did not start")), 30000);
    exited.then((code) => reject(new Error(`the sync test server ended with ${code}`)));
  });
  lines.on("line", (line) => {
    if (line.startsWith("port ")) onPort(Number(line.slice(5)));
    else waiting.shift()?.(JSON.parse(line));
  });
  const port = await portLine;
  // One line at a time, answered in order.
  let queue = Promise.resolve();
  const control = (body) => {
    const answered = queue.then(
      () =>
        new Promise((resolve) => {
          waiting.push(resolve);
          child.stdin.write(`${JSON.stringify(body)}\n`);
        }),
    );
    queue = answered.catch(() => {});
    return answered.then((a) => {
      if (a.error) throw new Error(`sync test server: ${a.error}`);
      return a;
    });
  };
  return {
    port,
    base: `http://127.0.0.1:${port}`,
    control,
    async stop() {
      child.stdin.end();
      const t = setTimeout(() => child.kill("SIGKILL"), 10000);
      await exited;
      clearTimeout(t);
    },
  };
}

// Signs harness `h` in to `server` as device `deviceId` of account "account-1": the
// server learns the token and the installation key first, then the device record and the
// user, and only then does the harness hold the session (so that no call of it comes
// before the server knows its key). `device` adds members to the device record.
export async function signIn(h, server, { deviceId, name = "Ada Lovelace", email = "ada@example.org", device = {} }) {
  const { publicKey } = await h.control({ action: "installation_key" });
  await server.control({ cmd: "token", token: `access-${deviceId}`, device: deviceId, publicKey });
  await server.control({ cmd: "user", name, email });
  await server.control({
    cmd: "device",
    id: deviceId,
    kind: "desktop",
    name: `Desk ${deviceId}`,
    platform: "linux",
    appVersion: "1.0.0",
    ...device,
  });
  return h.control({ action: "cloud_session", deviceId, name, email });
}

// ---- Pages with the host object ----------------------------------------------------------

// Runs in the page before its scripts: the same host shape the shell gives.
function hostScript(audioBase) {
  const label = new URLSearchParams(location.search).get("view") === "pill" ? "pill" : "main";
  const listeners = new Map();
  let next = 1;
  function toBuffer(b64) {
    const s = atob(b64);
    const bytes = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) bytes[i] = s.charCodeAt(i);
    return bytes.buffer;
  }
  const host = {
    label,
    audioBase: audioBase || "didad-arori://localhost/",
    async invoke(name, args) {
      const answer = await window.__dovarBridge("invoke", { name: String(name), args: args === undefined ? null : args });
      if (!answer.ok) throw answer.error;
      return answer.bytes !== undefined ? toBuffer(answer.bytes) : answer.value;
    },
    async listen(name, fn) {
      await window.__dovarBridge("shell", { op: "event.listen", args: { event: name } });
      const id = next++;
      let m = listeners.get(name);
      if (!m) listeners.set(name, (m = new Map()));
      m.set(id, fn);
      return () => {
        m.delete(id);
      };
    },
    async shell(op, args) {
      const answer = await window.__dovarBridge("shell", { op: String(op), args: args ?? {} });
      if (!answer.ok) throw answer.error;
      return answer.value;
    },
  };
  Object.defineProperty(host, "__emit", {
    value(name, payload) {
      const m = listeners.get(name);
      if (!m) return;
      for (const fn of Array.from(m.values())) fn({ event: name, payload });
    },
  });
  Object.defineProperty(window, "__dovarHost", { value: Object.freeze(host) });
}

// What a native dialog's answer lets the core write, by the GTK shell's rule: a
// folder dialog ("dialog.open" with `directory`) grants the folder, any other
// dialog the chosen files. The only place a browser suite grants anything.
export async function grantDialogAnswer(h, op, args, answer) {
  const directory = op === "dialog.open" && args.directory === true;
  const chosen = Array.isArray(answer) ? answer : typeof answer === "string" ? [answer] : [];
  for (const p of chosen) await h.control({ action: "grant", path: p, directory });
}

const defaultShellAnswers = {
  "path.join": (args) => path.join(...(args.parts ?? [])),
};

// Every frame of a CSS animation or transition is painted in software by a
// browser without a GPU: the film grain alone took a core for every page in
// front, and spinners, fades and pulses most of another while the core under
// test answered. No code of the app waits for an animation or a transition, and
// nothing checks their motion outside the reduced-motion check, so the suites
// take each one straight to its end, and hold the grain, which a timer steps,
// at its first place.
export async function skipMotion(context) {
  await styleFromTheStart(
    context,
    "*, *::before, *::after { animation-duration: 0s !important; animation-delay: 0s !important;" +
      " animation-iteration-count: 1 !important; transition-duration: 0s !important; transition-delay: 0s !important; }" +
      " body::after { transform: none !important; }",
  );
}

// A style sheet added to every page of `context` as its document is parsed.
async function styleFromTheStart(context, css) {
  await context.addInitScript((text) => {
    document.addEventListener("DOMContentLoaded", () => {
      const style = document.createElement("style");
      style.textContent = text;
      document.head.appendChild(style);
    });
  }, css);
}

// The film grain over the main window and the frosted (backdrop-blurred)
// panels cost a browser without a GPU a sixth of a suite's CPU in software
// compositing, and no check looks at them but the gallery's and the pairing
// code's, which keep them (`effects`).
export async function skipEffects(context) {
  await styleFromTheStart(
    context,
    "body::after { display: none !important; }" +
      " * { backdrop-filter: none !important; -webkit-backdrop-filter: none !important; }",
  );
}

// Options: `context` (Playwright context options: colorScheme, reducedMotion,
// timezoneId, locale, viewport), `refuse` (command names the driver refuses
// for the main window, as a failing bridge would), `shellAnswers` (op → function
// of its arguments; every other shell operation answers null; what a dialog
// answers is granted by grantDialogAnswer), `hold` (command name → a promise
// the main window's answer waits for, or nothing: a core that answers late), `pill` (open the
// pill page too, default true), `clock` (install Playwright's clock with these
// options before the pages load), `effects` (keep the film grain and the frosted
// panels, default false: skipEffects).
export async function openPages(
  browser,
  h,
  { context: contextOptions = {}, refuse = [], hold = null, shellAnswers = {}, pill: withPill = true, clock = null, effects = false } = {},
) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, ...contextOptions });
  // Playwright's own 30 s for a click or a read, stretched as the suites' waits are.
  context.setDefaultTimeout(30000 * PATIENCE);
  const shellCalls = [];
  const answers = { ...defaultShellAnswers, ...shellAnswers };
  const calls = { open: 0 };
  unanswered.set(context, calls);
  const bridge = async (source, kind, body) => {
    const label = new URL(source.page.url()).searchParams.get("view") === "pill" ? "pill" : "main";
    if (kind === "invoke") {
      if (label === "main" && refuse.includes(body.name)) return { ok: false, error: "refused by the test" };
      if (label === "main" && hold) await hold(body.name);
      const args = body.args === null ? undefined : body.args;
      return h.invoke(label, body.name, args);
    }
    // The test answers the shell's own operations; a dialog's answer is granted as the shell grants it.
    shellCalls.push({ label, op: body.op, args: body.args });
    const answer = answers[body.op];
    const value = answer ? await answer(body.args ?? {}) : null;
    if (body.op === "dialog.open" || body.op === "dialog.save") await grantDialogAnswer(h, body.op, body.args ?? {}, value);
    return { ok: true, value };
  };
  await context.exposeBinding("__dovarBridge", async (...call) => {
    calls.open += 1;
    try {
      return await bridge(...call);
    } finally {
      calls.open -= 1;
    }
  });
  await context.addInitScript(hostScript, h.audioBase);
  await skipMotion(context);
  if (!effects) await skipEffects(context);
  if (clock) await context.clock.install(clock);
  const main = await context.newPage();
  // A loaded machine serves the first page slowly under the sanitizers: the driver's patience.
  const mainResponse = await main.goto(`${h.base}/index.html`, { timeout: 60000 * PATIENCE });
  const pages = { main };
  let pill = null;
  if (withPill) {
    pill = await context.newPage();
    await pill.goto(`${h.base}/index.html?view=pill`, { timeout: 60000 * PATIENCE });
    pages.pill = pill;
  }
  // Events in the order the core sent them, each to its target.
  let from = 0;
  let pumping = true;
  // The harness holds an events request up to a second while nothing comes; closing does not wait for it.
  const stopPump = new AbortController();
  const pump = (async () => {
    while (pumping) {
      let batch = [];
      try {
        batch = JSON.parse((await h.request("GET", `/__bridge/events?from=${from}`, undefined, {}, stopPump.signal)).text);
      } catch {
        if (pumping) await sleep(50);
        continue;
      }
      for (const e of batch) {
        from += 1;
        for (const [label, page] of Object.entries(pages)) {
          if (e.target !== "" && e.target !== label) continue;
          await page.evaluate(([n, p]) => window.__dovarHost.__emit(n, p), [e.event, e.payload]).catch(() => {});
        }
      }
    }
  })();
  return {
    context,
    main,
    pill,
    mainResponse,
    shellCalls,
    async close() {
      pumping = false;
      stopPump.abort();
      await pump;
      await context.close();
    },
  };
}

// The calls to the core and the shell each context's pages are waiting for.
const unanswered = new WeakMap();

// Resolves once every call `page` (or its context's other page) made to the core
// or the shell has been answered. Also under Playwright's clock.
export async function answered(page, ms = 30000) {
  const calls = unanswered.get(page.context());
  return until(() => !calls || calls.open === 0, ms, 20);
}

// Resolves once `page` has handled what came before (two frames, then a task) and
// every call it made since has been answered and its answer handled: a check
// after it sees whatever the page did and sent. Not under Playwright's clock,
// whose frames stand still.
export async function settled(page, ms = 30000) {
  const frames = () =>
    page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0)))));
  await frames();
  await answered(page, ms);
  // The answers reach the page before this evaluation does; what they start is seen to its end.
  await frames();
  return answered(page, ms);
}

// Resolves once the page's running animations (a capsule's entry, a collapse) are over.
export async function animationsDone(page) {
  await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {}))));
}

// Resolves true once `locator` is visible, false after `ms`. A branch on whether it
// shows at all, rather than a check that it does, passes `{ patient: false }`.
export async function visible(locator, ms = 10000, { patient = true } = {}) {
  return locator.first().waitFor({ state: "visible", timeout: patient ? ms * PATIENCE : ms }).then(
    () => true,
    () => false,
  );
}

// ---- Toasts ----------------------------------------------------------------------------------

// Keeps every toast the page shows, from now on and after reloads: a toast lasts
// seconds, and a check made while another waits must not miss it.
export async function watchToasts(page) {
  const install = () => {
    if (window.__toasts) return;
    window.__toasts = [];
    const seen = new WeakSet();
    const scan = () => {
      for (const el of document.querySelectorAll(".kit-toast")) {
        if (seen.has(el) || !el.textContent) continue;
        seen.add(el);
        window.__toasts.push(el.textContent);
      }
    };
    new MutationObserver(scan).observe(document, { childList: true, subtree: true, characterData: true });
    scan();
  };
  await page.addInitScript(install);
  await page.evaluate(install);
}

// A toast with this text was shown since the last one taken; takes it.
export async function toastShown(page, want, ms = 15000) {
  const take = () =>
    page.evaluate((w) => {
      const i = (window.__toasts ?? []).findIndex((t) => t.includes(w));
      if (i < 0) return false;
      window.__toasts.splice(i, 1);
      return true;
    }, want);
  return until(() => take().catch(() => false), ms, 100);
}

// ---- Screenshots and text that does not fit -------------------------------------------------

// Switches the colour scheme and waits until the page's theme has followed it.
export async function useScheme(page, scheme) {
  await page.emulateMedia({ colorScheme: scheme });
  await page
    .waitForFunction((dark) => document.documentElement.classList.contains("dark") === dark, scheme === "dark", { timeout: 5000 })
    .catch(() => {});
}

// A screenshot for a person to look at, of a page or an element; no check reads
// it, so it is taken only when DOVAR_E2E_SHOTS is set (each costs a loaded
// machine seconds).
export async function shot(target, file, options = {}) {
  if (process.env.DOVAR_E2E_SHOTS) await readShot(target, file, options);
}

// A screenshot that comes out the same every run: fonts loaded, finite animations
// at their end, endless ones at their start, no caret. Not under Playwright's clock.
// Always taken: for a check that reads the file.
export async function readShot(target, file, options = {}) {
  const page = typeof target.page === "function" ? target.page() : target;
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  await target.screenshot({ path: file, animations: "disabled", caret: "hide", ...options });
}

// Pairs of visible elements under `selector` that hold text of their own and
// whose boxes overlap by more than 1 px either way, neither holding the other;
// menus, tooltips and dialogs lie above the page and are left out.
export async function overlappingTexts(page, selector = "body") {
  return page.evaluate((sel) => {
    const layer = 'dialog, [role="dialog"], [role="menu"], [role="tooltip"], .kit-toast-host, .kit-toasts';
    const own = [];
    for (const root of document.querySelectorAll(sel)) {
      for (const el of [root, ...root.querySelectorAll("*")]) {
        if (el.closest("svg") || el.closest(layer)) continue;
        const hasText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== "");
        if (!hasText) continue;
        const cs = getComputedStyle(el);
        if (cs.visibility === "hidden" || cs.display === "none" || Number(cs.opacity) === 0) continue;
        // Line boxes, so that inline text wrapping beside its neighbours is not an overlap.
        const rects = [...el.getClientRects()].filter((r) => r.width >= 1 && r.height >= 1);
        if (rects.length === 0) continue;
        own.push([el, rects]);
      }
    }
    const name = (el) => `${el.tagName.toLowerCase()}.${String(el.className).trim().split(/\s+/).join(".")} "${el.textContent.trim().slice(0, 30)}"`;
    const out = [];
    for (let i = 0; i < own.length; i++) {
      for (let j = i + 1; j < own.length; j++) {
        const [a, ra] = own[i];
        const [b, rb] = own[j];
        if (a.contains(b) || b.contains(a)) continue;
        const hit = ra.some((x) =>
          rb.some((y) => Math.min(x.right, y.right) - Math.max(x.left, y.left) > 1 && Math.min(x.bottom, y.bottom) - Math.max(x.top, y.top) > 1),
        );
        if (hit) out.push(`${name(a)} × ${name(b)}`);
      }
    }
    return out;
  }, selector);
}

// Elements under `selector` whose text the layout cuts: a hidden or clipped
// overflow in either direction, or a scrolling box that overflows sideways.
// Each as "tag.class: text (content × box)".
export async function clippedTexts(page, selector = "body") {
  return page.evaluate((sel) => {
    const out = [];
    for (const root of document.querySelectorAll(sel)) {
      for (const el of [root, ...root.querySelectorAll("*")]) {
        if (el.closest("svg") || !el.textContent.trim()) continue;
        const r = el.getBoundingClientRect();
        if (r.width < 1 || r.height < 1) continue;
        const cs = getComputedStyle(el);
        if (cs.visibility === "hidden") continue;
        // A line shortened on purpose, whose whole text is its tooltip.
        if (cs.textOverflow === "ellipsis" && el.title.trim() === el.textContent.trim()) continue;
        const cuts = (v) => v === "hidden" || v === "clip";
        const wide = el.scrollWidth > el.clientWidth + 1;
        const tall = el.scrollHeight > el.clientHeight + 1;
        const scrolls = (v) => v === "auto" || v === "scroll";
        if ((cuts(cs.overflowX) && wide) || (cuts(cs.overflowY) && tall) || (scrolls(cs.overflowX) && wide)) {
          const name = `${el.tagName.toLowerCase()}.${String(el.className).trim().split(/\s+/).join(".")}`;
          out.push(`${name}: ${el.textContent.trim().slice(0, 60)} (${el.scrollWidth}×${el.scrollHeight} in ${el.clientWidth}×${el.clientHeight})`);
        }
      }
    }
    return out;
  }, selector);
}
