// The built front-end in headless Chromium against the real core in
// dovar-ui-harness (driver.mjs). One suite per run, so that CTest runs the
// suites side by side: "bridge" (the bridge and its door, here), and the
// frame, lock, pill, overlay, menu, download and gallery checks in English and German.
// Each run has its own harness (port 0) and its own Chromium profile.
//
//   node e2e.mjs <suite>[.<language>] <dovar-ui-harness> <dist dir> <artifacts dir> [<gallery dir>]

import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { check, failures, launchChromium, openPages, shot, startHarness as startWith, until } from "./driver.mjs";
import * as account from "./account.mjs";
import * as anonymize from "./anonymize.mjs";
import * as ask from "./ask.mjs";
import * as brain_graph from "./brain_graph.mjs";
import * as brain_views from "./brain_views.mjs";
import * as brain_documents from "./brain_documents.mjs";
import * as brain_seeded from "./brain_seeded.mjs";
import * as damage from "./damage.mjs";
import * as downloads from "./downloads.mjs";
import * as frame from "./frame.mjs";
import * as gallery from "./gallery.mjs";
import * as folders from "./folders.mjs";
import * as library from "./library.mjs";
import * as lock from "./lock.mjs";
import * as menus from "./menus.mjs";
import * as models from "./models.mjs";
import * as model_setup from "./model_setup.mjs";
import * as overlays from "./overlays.mjs";
import * as onboarding from "./onboarding.mjs";
import * as overview from "./overview.mjs";
import * as pairing from "./pairing.mjs";
import * as pill from "./pill.mjs";
import * as privacy from "./privacy.mjs";
import * as recording from "./recording.mjs";
import * as search from "./search.mjs";
import * as settings from "./settings.mjs";
import * as settings_profile from "./settings_profile.mjs";
import * as settings_types from "./settings_types.mjs";
import * as settings_features from "./settings_features.mjs";
import * as sign_in from "./sign_in.mjs";
import * as summary from "./summary.mjs";
import * as sync from "./sync.mjs";
import * as transcript from "./transcript.mjs";

const SUITES = {
  frame, lock, damage, pill, overlays, menus, gallery, downloads, library, search, folders,
  privacy, overview, onboarding, models, model_setup, settings, recording, transcript, summary, anonymize,
  settings_profile, settings_types, settings_features, brain_graph, brain_views, brain_documents, brain_seeded, ask,
  account, sync, pairing, sign_in,
};
// Suites that run both languages themselves, in one entry.
const WHOLE = new Set([
  "library", "search", "folders", "privacy", "overview", "onboarding", "models", "model_setup", "settings",
  "recording", "transcript", "summary", "anonymize", "settings_profile", "settings_types", "settings_features",
  "brain_graph", "brain_views", "brain_documents", "brain_seeded", "ask", "account", "sync", "pairing",
]);
// "<suite>" or "<suite>.<part>": a suite that runs per language runs only that one; a
// suite with `parts` may name further parts of its own.
const [entry, harnessPath, distDir, artifacts, galleryDir] = process.argv.slice(2);
const [suite, onlyLanguage] = (entry ?? "").split(".");
if (!suite || !harnessPath || !distDir || !artifacts || !(suite === "bridge" || suite in SUITES) ||
    (onlyLanguage !== undefined && !["en", "de"].includes(onlyLanguage) && !(SUITES[suite]?.parts && onlyLanguage in SUITES[suite].parts))) {
  console.error(`usage: e2e.mjs <bridge|${Object.keys(SUITES).join("|")}>[.en|.de] <dovar-ui-harness> <dist dir> <artifacts dir> [<gallery dir>]`);
  process.exit(2);
}
mkdirSync(artifacts, { recursive: true });
const startHarness = (language) => startWith(harnessPath, language);

const POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; " +
  "media-src 'self' blob: didad-arori: http://didad-arori.localhost; connect-src ipc: http://ipc.localhost; " +
  "font-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

function distHashes() {
  const out = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const p = path.join(dir, name);
      if (statSync(p).isDirectory()) walk(p);
      else if (name.endsWith(".js")) out.push(`'sha256-${createHash("sha256").update(readFileSync(p)).digest("base64")}'`);
    }
  };
  walk(distDir);
  return out.sort();
}

// ---- The checks ---------------------------------------------------------------------------

async function englishRun(browser) {
  const h = await startHarness("en");
  const p = await openPages(browser, h);
  try {
    const expected = POLICY.replace("script-src 'self'", ["script-src 'self'", ...distHashes()].join(" "));
    const header = p.mainResponse.headers()["content-security-policy"];
    check(header === expected, "the policy header is the policy with the hashes of dist");

    // The language comes from app_info's locale.
    await p.main.waitForFunction(() => document.documentElement.lang === "en", null, { timeout: 20000 }).then(
      () => check(true, "the page's lang is en from app_info"),
      () => check(false, "the page's lang is en from app_info"),
    );
    await shot(p.main, path.join(artifacts, "e2e-main.png"));

    const inline = await p.main.evaluate(async () => {
      let violated = false;
      document.addEventListener("securitypolicyviolation", () => (violated = true));
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true;";
      document.body.appendChild(s);
      await new Promise((r) => setTimeout(r, 300));
      return { violated, ran: window.__inlineRan === true };
    });
    check(inline.violated && !inline.ran, "an injected inline script is reported and never runs");
    const fetched = await p.main.evaluate(() => fetch("/index.html").then(() => "resolved", () => "rejected"));
    check(fetched === "rejected", "fetch to the page's own origin rejects");

    // Unknown command and a missing argument: the dispatcher's own texts.
    const unknown = await p.main.evaluate(() => window.__dovarHost.invoke("no_such").then(() => "resolved", (e) => e));
    check(unknown === "Command no_such not found", `unknown command: ${JSON.stringify(unknown)}`);
    const missing = await p.main.evaluate(() => window.__dovarHost.invoke("settings_save", {}).then(() => "resolved", (e) => e));
    check(
      missing === "invalid args `next` for command `settings_save`: command settings_save missing required key next",
      `settings_save without next: ${JSON.stringify(missing)}`,
    );

    // 100 events to main in order, none to the pill, none after unlisten.
    await p.main.evaluate(async () => {
      window.__got = [];
      window.__unlisten = await window.__dovarHost.listen("navigate", (e) => window.__got.push(e.payload));
    });
    await p.pill.evaluate(async () => {
      window.__got = [];
      await window.__dovarHost.listen("navigate", (e) => window.__got.push(e.payload));
    });
    for (let i = 0; i < 100; i++) await h.control({ action: "emit", target: "main", event: "navigate", payload: `v${i}` });
    const want = Array.from({ length: 100 }, (_, i) => `v${i}`);
    let got = [];
    await until(async () => (got = await p.main.evaluate(() => window.__got)).length >= 100);
    check(JSON.stringify(got) === JSON.stringify(want), `100 events arrive in order (${got.length})`);
    check((await p.pill.evaluate(() => window.__got)).length === 0, "no event to main reaches the pill");
    // A listener that stays shows when "late" was delivered to main.
    await p.main.evaluate(async () => {
      window.__after = [];
      await window.__dovarHost.listen("navigate", (e) => window.__after.push(e.payload));
    });
    await p.main.evaluate(() => window.__unlisten());
    await h.control({ action: "emit", target: "main", event: "navigate", payload: "late" });
    check(await until(async () => (await p.main.evaluate(() => window.__after)).includes("late"), 10000), "the late event reaches main");
    check((await p.main.evaluate(() => window.__got)).length === 100, "nothing arrives after unlisten");

    // Locked: main is refused, the pill's own commands pass, a "label" argument changes nothing.
    const configured = await p.main.evaluate(() =>
      window.__dovarHost.invoke("lock_configure", { enabled: true, timeoutMinutes: 5 }).then(() => "ok", (e) => e),
    );
    check(configured === "ok", `lock_configure: ${JSON.stringify(configured)}`);
    // The lock screen tries once on its own: refused here, so the lock holds.
    await h.control({ action: "auth", accept: false });
    const locked = await p.main.evaluate(() => window.__dovarHost.invoke("lock_now").then(() => "ok", (e) => e));
    check(locked === "ok", `lock_now: ${JSON.stringify(locked)}`);
    const refused = await p.main.evaluate(() =>
      window.__dovarHost.invoke("settings_save", { next: {}, label: "pill" }).then(() => "resolved", (e) => e),
    );
    check(refused && refused.code === "E-LOCK-01", `settings_save while locked: ${JSON.stringify(refused)}`);
    check(
      refused && refused.message === "Dovar Ziror is locked. Unlock the app with your login password.",
      "the lock message is English",
    );
    const pillState = await p.pill.evaluate(() => window.__dovarHost.invoke("pill_state").then(() => "resolved", (e) => e));
    check(pillState === "resolved", `pill_state from the pill while locked: ${JSON.stringify(pillState)}`);

    // The loopback server's door: no secret, a wrong secret or a wrong Host gets 403 and runs nothing.
    // The page runs its own commands meanwhile: the probes use a name of their own.
    const probe = "e2e_door_probe";
    const probes = [
      { "X-Dovar-Secret": "" },
      { "X-Dovar-Secret": "0".repeat(64) },
      { "X-Dovar-Secret": h.secret.slice(0, -1) },
      { Host: `localhost:${h.port}` },
      { Host: `127.0.0.1:${h.port + 1}` },
    ];
    for (const headers of probes) {
      const r = await h.request("POST", "/__bridge/invoke", { label: "main", name: probe }, headers);
      check(r.status === 403, `403 for ${JSON.stringify(headers)}`);
      const e = await h.request("GET", "/__bridge/events?from=0", undefined, headers);
      check(e.status === 403, `events 403 for ${JSON.stringify(headers)}`);
    }
    const ran = (await h.control({ action: "dispatched" })).filter(([, name]) => name === probe);
    check(ran.length === 0, "a refused request dispatches nothing");
    await h.request("POST", "/__bridge/invoke", { label: "main", name: probe });
    const counted = (await h.control({ action: "dispatched" })).filter(([, name]) => name === probe);
    check(counted.length === 1, "the same request with the secret is dispatched");
  } finally {
    await p.close();
    await h.stop();
  }
}

async function germanRun(browser) {
  const h = await startHarness("de");
  const p = await openPages(browser, h);
  try {
    await p.main.evaluate(() => window.__dovarHost.invoke("lock_configure", { enabled: true, timeoutMinutes: 5 }));
    await h.control({ action: "auth", accept: false });
    await p.main.evaluate(() => window.__dovarHost.invoke("lock_now"));
    const refused = await p.main.evaluate(() => window.__dovarHost.invoke("settings_save", { next: {} }).then(() => "resolved", (e) => e));
    check(
      refused && refused.code === "E-LOCK-01" && refused.message.startsWith("Dovar Ziror ist gesperrt."),
      `German lock message: ${JSON.stringify(refused)}`,
    );
  } finally {
    await p.close();
    await h.stop();
  }
}

const browser = await launchChromium(["--disable-sync"]);
const ctx = { browser, harnessPath, artifacts, galleryDir };
try {
  if (suite === "bridge") {
    if (onlyLanguage !== "de") await englishRun(browser);
    if (onlyLanguage !== "en") await germanRun(browser);
  } else if (suite === "gallery") {
    if (galleryDir) await gallery.run(ctx);
    else check(false, "the gallery folder is given");
  } else if (WHOLE.has(suite) && onlyLanguage && SUITES[suite].parts) {
    await SUITES[suite].parts[onlyLanguage](ctx);
  } else if (WHOLE.has(suite)) {
    await SUITES[suite].run(ctx);
  } else {
    for (const language of onlyLanguage ? [onlyLanguage] : ["en", "de"]) await SUITES[suite].run({ ...ctx, language });
  }
} catch (e) {
  failures.push(String(e && e.stack ? e.stack : e));
  console.error(e);
} finally {
  await browser.close();
}
if (failures.length) {
  console.error(`${failures.length} check(s) failed`);
  process.exit(1);
}
console.log("all checks passed");
