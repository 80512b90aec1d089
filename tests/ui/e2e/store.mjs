// The recording store through the real core in dovar-ui-harness, its data key
// kept in a secret file so that a restarted harness reads what the last one
// wrote. No browser: each suite starts its own harness on its own data folder.
//
//   node store.mjs crash <dovar-ui-harness>   SIGKILL at seeded random moments while
//                                             saving, restart, check nothing acknowledged is lost
//   node store.mjs binding <dovar-ui-harness> record files changed on disk answer E-APP-03
//   node store.mjs damage <dovar-ui-harness>  every store file damaged on disk: kept aside, reported,
//                                             and the store works again after a restart
//
// DOVAR_CRASH_SEED picks the kill moments again; without it a new seed is drawn and printed.

import { spawn } from "node:child_process";
import { copyFileSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, truncateSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { KEEP_ALIVE_MS } from "./driver.mjs";

const BUNDLE = "org.kelpwerk.dovar-voice";
const [suite, harnessPath] = process.argv.slice(2);
if (!["crash", "binding", "damage"].includes(suite) || !harnessPath) {
  console.error("usage: store.mjs crash|binding|damage <dovar-ui-harness>");
  process.exit(2);
}

const failures = [];
function check(ok, what) {
  if (!ok) {
    console.log(`FAIL ${what}`);
    failures.push(what);
  }
  return ok;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Resolves true once `probe` does, false after `ms`.
async function until(probe, ms, step = 100) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(step)) if (await probe()) return true;
  return probe();
}

// mulberry32: small, seedable, good enough to spread kill moments.
function randomSource(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// ---- One harness process on a given home --------------------------------------------------

function spawnHarness(home) {
  const child = spawn(harnessPath, ["--secret-file", path.join(home, "secrets.json")], {
    env: { ...process.env, HOME: home, LANGUAGE: "en", LANG: "C.UTF-8", XDG_DATA_HOME: "", XDG_CACHE_HOME: "", XDG_CONFIG_HOME: "" },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve(signal ?? code)));
  const announced = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the harness did not start")), 60000);
    createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      resolve(JSON.parse(line));
    });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`the harness ended with ${code}`));
    });
  });
  announced.catch(() => {});
  const h = { child, exited, announced, home };
  h.kill = async () => {
    child.kill("SIGKILL");
    await exited;
  };
  h.stop = async () => {
    child.stdin.end();
    const t = setTimeout(() => child.kill("SIGKILL"), 20000);
    const code = await exited;
    clearTimeout(t);
    return code;
  };
  return h;
}

async function startHarness(home) {
  const h = spawnHarness(home);
  const { port, secret } = await h.announced;
  const agent = new http.Agent({ keepAlive: true, maxSockets: 4, timeout: KEEP_ALIVE_MS });
  h.post = (route, body) =>
    new Promise((resolve, reject) => {
      const data = JSON.stringify(body);
      const req = http.request(
        { host: "127.0.0.1", port, method: "POST", path: route, agent, headers: { "X-Dovar-Secret": secret, Host: `127.0.0.1:${port}` } },
        (res) => {
          const chunks = [];
          res.on("data", (c) => chunks.push(c));
          res.on("end", () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString("utf8") }));
          res.on("error", reject);
        },
      );
      req.on("error", reject);
      req.end(data);
    });
  h.invoke = async (name, args = {}) => {
    const r = await h.post("/__bridge/invoke", { label: "main", name, args });
    if (r.status !== 200) throw new Error(`invoke ${name}: HTTP ${r.status}`);
    return JSON.parse(r.text);
  };
  // The harness's own save control: the id once the save is answered.
  h.control = async (body) => {
    const r = await h.post("/__bridge/control", body);
    if (r.status !== 200) throw new Error(`control ${body.action}: HTTP ${r.status} ${r.text}`);
    return JSON.parse(r.text);
  };
  h.save = async (text) => {
    const r = await h.post("/__bridge/control", { action: "save_recording", text });
    if (r.status !== 200) throw new Error(`save failed: HTTP ${r.status} ${r.text}`);
    return JSON.parse(r.text);
  };
  const kill = h.kill;
  h.kill = async () => {
    await kill();
    agent.destroy();
  };
  const stop = h.stop;
  h.stop = async () => {
    agent.destroy();
    return stop();
  };
  return h;
}

const errorCode = (answer) => (answer.ok ? null : (answer.error?.code ?? String(answer.error)));
const recordFolder = (home) => path.join(home, ".local/share", BUNDLE, "vorgaenge");
const RECORD = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.bin$/;

// ---- crash ----------------------------------------------------------------------------------

// After a start: the list answers, every listed id loads, every acknowledged
// save is listed with its text, and only record files and the index are left.
async function checkStore(h, home, acknowledged, round) {
  const listed = await h.invoke("vorgaenge_list");
  if (!check(listed.ok && Array.isArray(listed.value), `round ${round}: vorgaenge_list answers (${JSON.stringify(listed.error)})`)) {
    return { losses: acknowledged.size, listed: 0 };
  }
  const ids = listed.value.map((row) => row.id);
  check(new Set(ids).size === ids.length, `round ${round}: no recording is listed twice`);
  const texts = new Map();
  // A few loads at once: each command waits for the core's main thread, not for the others.
  const queue = [...ids];
  const loader = async () => {
    for (let id = queue.shift(); id !== undefined; id = queue.shift()) {
      const got = await h.invoke("vorgang_get", { id });
      if (check(got.ok && got.value.id === id, `round ${round}: listed ${id} loads (${errorCode(got)})`)) texts.set(id, got.value.text);
    }
  };
  await Promise.all([loader(), loader(), loader(), loader()]);
  let losses = 0;
  for (const [id, text] of acknowledged) {
    if (texts.get(id) !== text) {
      losses++;
      check(false, `round ${round}: acknowledged save ${id} (${text}) is listed and loads, found ${JSON.stringify(texts.get(id))}`);
    }
  }
  const names = readdirSync(recordFolder(home));
  const strays = names.filter((n) => n !== "index.bin" && !RECORD.test(n));
  check(strays.length === 0, `round ${round}: only record files and the index are left in vorgaenge: ${strays.join(", ")}`);
  const unlisted = names.filter((n) => RECORD.test(n) && !texts.has(n.slice(0, -4)));
  check(unlisted.length === 0, `round ${round}: every record file is listed: ${unlisted.join(", ")}`);
  return { losses, listed: ids.length };
}

async function crashSuite() {
  const seed = process.env.DOVAR_CRASH_SEED ? Number(process.env.DOVAR_CRASH_SEED) : Math.floor(Math.random() * 2 ** 32);
  const random = randomSource(seed);
  const between = (lo, hi) => lo + Math.floor(random() * (hi - lo));
  const home = mkdtempSync(path.join(tmpdir(), "dovar-crash-"));
  const acknowledged = new Map(); // id -> text
  const kills = 20;
  let losses = 0;
  let killed = 0;
  let temporaries = 0; // temporary files found right after a kill
  let unanswered = 0; // record files of saves the kill cut off before their answer
  console.log(`seed ${seed} (DOVAR_CRASH_SEED=${seed} repeats this run)`);
  try {
    // The first kill falls into the first start of a fresh data folder, before
    // or while the data key is made.
    {
      const h = spawnHarness(home);
      await Promise.race([sleep(between(0, 400)), h.announced.catch(() => {})]);
      await h.kill();
      killed++;
    }
    let round = 1;
    for (;;) {
      const h = await startHarness(home);
      const seen = await checkStore(h, home, acknowledged, round);
      if (round === 1) {
        // The start-up made the data key by now: its commands run after the set-up.
        const mode = statSync(path.join(home, "secrets.json")).mode & 0o777;
        check(mode === 0o600, `the secret file is 0600, not ${mode.toString(8)}`);
      }
      losses += seen.losses;
      if (killed === kills) {
        check((await h.stop()) === 0, "the last harness ends cleanly when its input closes");
        break;
      }
      // Two savers at once, so that saves queue on the store lock when the kill comes.
      let running = true;
      let counter = 0;
      let answered = 0;
      const saver = async (tag) => {
        while (running) {
          const text = `round ${round} ${tag} ${counter++}`;
          let id;
          try {
            id = await h.save(text);
          } catch (e) {
            if (running) check(false, `round ${round}: a save failed while the harness ran: ${e.message}`);
            return;
          }
          // An answer that raced the kill still counts: it was acknowledged.
          acknowledged.set(id, text);
          answered++;
        }
      };
      const savers = [saver("a"), saver("b")];
      // The kill falls at a random moment after the round's first answer, however slow the machine.
      await until(() => answered > 0 || !running, 60000, 10);
      await sleep(between(5, 400));
      running = false;
      await h.kill();
      killed++;
      await Promise.all(savers);
      // What the kill left for the next start to sort out.
      const left = readdirSync(recordFolder(home));
      temporaries += left.filter((n) => n.endsWith(".tmp")).length;
      unanswered += Math.max(0, left.filter((n) => RECORD.test(n)).length - acknowledged.size - unanswered);
      round++;
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
  console.log(
    `kills: ${killed}, acknowledged saves: ${acknowledged.size}, losses: ${losses}, ` +
      `unanswered saves found on disk: ${unanswered}, temporary files left by kills: ${temporaries}`,
  );
  check(acknowledged.size >= kills, "saves were acknowledged between the kills");
  check(losses === 0, "no acknowledged save was lost");
}

// ---- binding --------------------------------------------------------------------------------

// Six recordings, then their record files changed on disk as someone with
// access to the data folder could; a restart reads them again.
async function bindingSuite() {
  const home = mkdtempSync(path.join(tmpdir(), "dovar-binding-"));
  try {
    let h = await startHarness(home);
    const names = ["flipped", "truncated", "appended", "zeroed", "swapped", "source"];
    const ids = {};
    for (const n of names) ids[n] = await h.save(`text of ${n}`);
    const file = (n) => path.join(recordFolder(home), `${ids[n]}.bin`);
    const bytes = readFileSync(file("flipped"));
    bytes[bytes.length >> 1] ^= 0x01;
    writeFileSync(file("flipped"), bytes);
    truncateSync(file("truncated"), statSync(file("truncated")).size - 1);
    writeFileSync(file("appended"), Buffer.concat([readFileSync(file("appended")), Buffer.from([0])]));
    writeFileSync(file("zeroed"), Buffer.alloc(statSync(file("zeroed")).size));
    copyFileSync(file("source"), file("swapped"));

    for (const pass of ["running", "restarted"]) {
      for (const n of names.slice(0, 5)) {
        const got = await h.invoke("vorgang_get", { id: ids[n] });
        check(errorCode(got) === "E-APP-03", `${pass}: the ${n} record answers E-APP-03, not ${JSON.stringify(got).slice(0, 160)}`);
      }
      const source = await h.invoke("vorgang_get", { id: ids.source });
      check(source.ok && source.value.id === ids.source && source.value.text === "text of source", `${pass}: the copied record still loads as itself`);
      const listed = await h.invoke("vorgaenge_list");
      const count = listed.ok ? listed.value.filter((row) => row.id === ids.source).length : 0;
      check(count === 1, `${pass}: the copied record is listed once`);
      if (pass === "running") {
        check((await h.stop()) === 0, "the harness ends cleanly");
        h = await startHarness(home);
      }
    }
    check((await h.stop()) === 0, "the restarted harness ends cleanly");
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

// ---- damage ---------------------------------------------------------------------------------

const dataFolder = (home) => path.join(home, ".local/share", BUNDLE);

// How a file is damaged: one flipped bit, its last bytes cut off, or another
// store's sealed file in its place.
const DAMAGE = {
  flip: (file) => {
    const bytes = readFileSync(file);
    bytes[bytes.length >> 1] ^= 0x10;
    writeFileSync(file, bytes);
  },
  truncate: (file) => truncateSync(file, Math.max(1, statSync(file).size - Math.max(3, statSync(file).size >> 2))),
  swap: (file, home) => copyFileSync(path.join(dataFolder(home), "vorgaenge/labels.bin"), file),
};

async function ok(h, name, args) {
  const answer = await h.invoke(name, args);
  if (!answer.ok) throw new Error(`${name}: ${JSON.stringify(answer.error)}`);
  return answer.value;
}

// The settings as the pill window sees them: its app_info hands out no notice.
async function settingsNow(h) {
  const r = await h.post("/__bridge/invoke", { label: "pill", name: "app_info", args: {} });
  const answer = JSON.parse(r.text);
  if (!answer.ok) throw new Error(`app_info: ${JSON.stringify(answer.error)}`);
  return answer.value.settings;
}

// The graph node of the seeded person, found by its label in the whole graph.
async function personNode(h, seen) {
  const graph = await ok(h, "knowledge_graph", { filter: {} });
  let found = null;
  const walk = (v) => {
    if (found || v === null || typeof v !== "object") return;
    if (v.label === seen.personLabel && typeof v.id === "string") found = v.id;
    else Object.values(v).forEach(walk);
  };
  walk(graph);
  if (!found) throw new Error(`no node labelled ${seen.personLabel}`);
  return found;
}

const template = (name) => ({ name, instruction: `Write it as ${name}.`, markdown: false, sign: false, visible: true });
const type = (name) => ({
  name, color: "violet", description: "", base: "meeting", triggers: [], labelId: null, folderId: null, instruction: "", autoTemplateId: null,
});

// Every store file the data folder holds, with a write that fills it first,
// the write after the restart and a look that it works again. `seen` holds
// what the first pass learned.
const STORES = [
  {
    store: "profile", file: "profil/profil.bin", damage: "flip",
    fill: (h) => ok(h, "profile_save", { profile: { firstName: "Ada", lastName: "Lovelace", jobTitle: "", company: "Engines", terms: ["Difference"] } }),
    write: (h) => ok(h, "profile_save", { profile: { firstName: "Grace", lastName: "", jobTitle: "", company: "", terms: [] } }),
    works: async (h) => (await ok(h, "profile_get")).firstName === "Grace",
  },
  {
    // The start records "app_opened": the restart itself is the write.
    store: "activity", file: "profil/aktivitaet.bin", damage: "truncate",
    fill: async () => {},
    write: async () => {},
    works: async (h) => (await ok(h, "activity_list", { filter: {} })).some((e) => e.kind === "app_opened"),
  },
  {
    store: "settings", file: "settings.json", damage: "truncate",
    fill: async (h, seen) => {
      const settings = await settingsNow(h);
      seen.installationId = settings.installationId;
      await ok(h, "settings_save", { next: { ...settings, barAlwaysVisible: false } });
    },
    write: async (h) => ok(h, "settings_save", { next: { ...(await settingsNow(h)), detectTypes: true } }),
    works: async (h, seen) => {
      const s = await settingsNow(h);
      return s.detectTypes === true && s.installationId === seen.installationId && s.barAlwaysVisible === false;
    },
  },
  {
    store: "index", file: "vorgaenge/index.bin", damage: "swap",
    fill: async (h, seen) => (seen.first = await h.save("first text before the damage")),
    write: async (h, seen) => (seen.second = await h.save("second text after the damage")),
    works: async (h, seen) => {
      const ids = (await ok(h, "vorgaenge_list")).map((r) => r.id);
      return ids.includes(seen.first) && ids.includes(seen.second);
    },
  },
  {
    // Written by every save of a recording with words.
    store: "statistics", file: "profil/statistik.bin", damage: "flip",
    fill: async () => {},
    write: (h) => h.save("third text for the statistics"),
    works: async (h) => (await h.invoke("stats_overview")).ok,
  },
  {
    // The other stores' swaps copy this one, so it is damaged by a flip; the
    // folders' list answers only once both lists read.
    store: "labels", file: "vorgaenge/labels.bin", damage: "flip",
    fill: (h) => ok(h, "label_create", { name: "Before", color: "red" }),
    write: (h) => ok(h, "label_create", { name: "After", color: "blue" }),
    works: async (h) => JSON.stringify(await ok(h, "folders_list")).includes("After"),
  },
  {
    store: "folders", file: "vorgaenge/ordner.bin", damage: "truncate",
    fill: (h) => ok(h, "folder_create", { name: "Before", parentId: null }),
    write: (h) => ok(h, "folder_create", { name: "After", parentId: null }),
    works: async (h) => JSON.stringify(await ok(h, "folders_list")).includes("After"),
  },
  {
    store: "people", file: "profil/personen.bin", damage: "swap",
    fill: (h) => ok(h, "person_create", { firstName: "Before", lastName: "" }),
    write: (h) => ok(h, "person_create", { firstName: "After", lastName: "" }),
    works: async (h) => JSON.stringify(await ok(h, "people_list")).includes("After"),
  },
  {
    store: "types", file: "profil/arten.bin", damage: "flip",
    fill: (h) => ok(h, "type_save", { input: type("Before") }),
    write: (h) => ok(h, "type_save", { input: type("After") }),
    works: async (h) => JSON.stringify(await ok(h, "types_list")).includes("After"),
  },
  {
    store: "templates", file: "profil/aufbereitungen.bin", damage: "truncate",
    fill: (h) => ok(h, "template_save", { input: template("Before") }),
    write: (h) => ok(h, "template_save", { input: template("After") }),
    works: async (h) => JSON.stringify(await ok(h, "templates_list")).includes("After"),
  },
  {
    store: "sync_state", file: "sync/zustand.bin", damage: "swap",
    fill: async (h, seen) => {
      seen.recording = await h.save("text with a conflict");
      // The sync state is written only by a conflict; the first one fills it.
      await h.control({ action: "sync_conflict", recordingId: seen.recording, text: "an older version" });
    },
    // Until a write, the conflicts view answers the damage instead of "[]".
    before: async (h) => (await h.invoke("sync_conflicts")).error?.code === "E-APP-03",
    write: (h, seen) => h.control({ action: "sync_conflict", recordingId: seen.recording, text: "the other version" }),
    works: async (h) => (await ok(h, "sync_conflicts")).length === 1,
  },
  {
    // The knowledge state holds notes and renames that exist nowhere else:
    // it is refused and kept. The views and the change answer its damage
    // instead of a graph or status without them, and the file stays.
    store: "knowledge", file: "wissen/zustand.bin", damage: "flip", refused: true,
    fill: async (h, seen) => {
      seen.personLabel = (await h.control({ action: "seed_knowledge", enable: true })).person.label;
      seen.personNode = await personNode(h, seen);
      await ok(h, "knowledge_notes_save", { nodeId: seen.personNode, notes: "before" });
    },
    before: async (h) =>
      (await h.invoke("knowledge_graph", { filter: {} })).error?.code === "E-APP-03" &&
      (await h.invoke("brain_status")).error?.code === "E-APP-03",
    write: async (h, seen) => {
      const answer = await h.invoke("knowledge_notes_save", { nodeId: seen.personNode, notes: "after" });
      if (answer.error?.code !== "E-APP-03") throw new Error(`the note was not refused: ${JSON.stringify(answer)}`);
    },
    works: async (h) => (await h.invoke("knowledge_profile", { nodeId: "x" })).error?.code === "E-APP-03",
  },
];

const keptCopies = (home, file) => {
  const folder = path.dirname(path.join(dataFolder(home), file));
  const prefix = `${path.basename(file)}.defekt-`;
  return readdirSync(folder).filter((n) => n.startsWith(prefix)).sort().map((n) => path.join(folder, n));
};

// One harness fills every store; each file is damaged on disk; a restart
// reads them again, and a write to each store must keep the damaged bytes
// aside, tell the main window once and leave a store that works. A refused
// store answers the damage to every view and change, and its file stays as
// it was, with no copy; the main window is told of it once.
async function damageSuite() {
  const home = mkdtempSync(path.join(tmpdir(), "dovar-damage-"));
  const seen = {};
  try {
    let h = await startHarness(home);
    for (const s of STORES) await s.fill(h, seen);
    check((await h.stop()) === 0, "the filling harness ends cleanly");

    const damaged = {};
    for (const s of STORES) {
      const file = path.join(dataFolder(home), s.file);
      if (!check(statSync(file, { throwIfNoEntry: false })?.isFile(), `${s.store}: ${s.file} was written`)) continue;
      DAMAGE[s.damage](file, home);
      damaged[s.store] = readFileSync(file);
    }

    h = await startHarness(home);
    for (const s of STORES) {
      if (!damaged[s.store]) continue;
      try {
        if (s.before) check(await s.before(h, seen), `${s.store}: the view answers the damage before the write`);
        await s.write(h, seen);
      } catch (e) {
        check(false, `${s.store}: ${e.message}`);
      }
    }
    // The looks once every store was written: some views read two stores.
    for (const s of STORES) {
      if (!damaged[s.store]) continue;
      try {
        check(await s.works(h, seen), s.refused ? `${s.store}: the store still answers its damage` : `${s.store}: the store works again after the write`);
      } catch (e) {
        check(false, `${s.store}: ${e.message}`);
      }
      const copies = keptCopies(home, s.file);
      if (s.refused) {
        check(copies.length === 0, `${s.store}: no copy is made of a refused file, found ${copies.length}`);
        check(readFileSync(path.join(dataFolder(home), s.file)).equals(damaged[s.store]), `${s.store}: the refused file is unchanged`);
        continue;
      }
      check(copies.length === 1, `${s.store}: one damaged copy is kept beside ${s.file}, found ${copies.length}`);
      if (copies.length === 1) check(readFileSync(copies[0]).equals(damaged[s.store]), `${s.store}: the kept copy holds the damaged bytes`);
    }
    // The notices go to the main window once; the pill window takes none.
    const pill = await h.post("/__bridge/invoke", { label: "pill", name: "app_info", args: {} });
    check(JSON.parse(pill.text).value?.damagedStores?.length === 0, "the pill window is handed no notice");
    const notices = (await ok(h, "app_info")).damagedStores ?? [];
    for (const s of STORES) {
      if (!damaged[s.store] || s.refused) continue;
      const copy = keptCopies(home, s.file)[0];
      const rel = copy ? path.relative(dataFolder(home), copy) : "";
      check(notices.some((n) => n.store === s.store && n.file === rel && n.refused === false), `${s.store}: the main window is told of ${rel}`);
    }
    for (const s of STORES.filter((r) => r.refused && damaged[r.store])) {
      check(
        notices.filter((n) => n.store === s.store).length === 1 && notices.some((n) => n.store === s.store && n.file === s.file && n.refused === true),
        `${s.store}: the main window is told once that ${s.file} was left as it is`,
      );
    }
    check((await ok(h, "app_info")).damagedStores?.length === 0, "each notice is handed out once");

    // Damaged again: a second copy beside the first, both kept.
    const profile = path.join(dataFolder(home), "profil/profil.bin");
    check((await h.stop()) === 0, "the restarted harness ends cleanly");
    DAMAGE.truncate(profile);
    const again = readFileSync(profile);
    h = await startHarness(home);
    await ok(h, "profile_save", { profile: { firstName: "Hedy", lastName: "", jobTitle: "", company: "", terms: [] } });
    const copies = keptCopies(home, "profil/profil.bin");
    check(copies.length === 2, `a second damage keeps a second copy, found ${copies.length}`);
    if (copies.length === 2) {
      check(readFileSync(copies[0]).equals(damaged.profile), "the first copy is unchanged");
      check(readFileSync(copies[1]).equals(again), "the second copy holds the second damage");
    }
    check((await ok(h, "profile_get")).firstName === "Hedy", "the profile works after the second damage");
    check((await h.stop()) === 0, "the last harness ends cleanly");
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

try {
  await ({ crash: crashSuite, binding: bindingSuite, damage: damageSuite })[suite]();
} catch (e) {
  check(false, `the ${suite} suite ran to its end: ${e.stack ?? e}`);
}
const passed = failures.length === 0;
console.log(`${suite}: ${passed ? "1 passed, 0 failed" : "0 passed, 1 failed"}`);
process.exit(passed ? 0 : 1);
