// The account and devices cards against the real core and the test sync
// server: signed out with both sign-in buttons; after a seeded session the
// user, this computer with its fingerprint and the server's devices; a rename
// sends one command, an unblock asks first; a failing device list shows its
// error inside the card; signing out asks, then the cards forget the account.
// Screenshots of both cards in English and German, light and dark.

import path from "node:path";
import {
  check,
  clippedTexts,
  openPages,
  overlappingTexts,
  shot,
  signIn,
  startHarness,
  startSyncServer,
  text,
  until,
  useScheme,
  visible,
} from "./driver.mjs";
import { calls, command, TZ } from "./libraryKit.mjs";

const DEVICE = "dev-here";
const USER = { name: "Ada Lovelace", email: "ada@example.org" };
const HOUR = 3600 * 1000;
const iso = (ms) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, "Z");

// The account's devices as the server lists them, this computer first.
function serverDevices(now) {
  return [
    {
      id: DEVICE,
      kind: "desktop",
      name: "Workbench",
      platform: "linux",
      model: "ThinkPad T14",
      osVersion: "Debian 12",
      appVersion: "0.3.2",
      fingerprint: "K7QM-2XPA",
      createdAt: iso(now - 30 * 24 * HOUR),
      lastSeenAt: iso(now - 60 * 1000),
    },
    {
      id: "dev-mac",
      kind: "desktop",
      name: "Studio",
      platform: "macos",
      model: "MacBook Air",
      osVersion: "14.5",
      appVersion: "0.3.1",
      fingerprint: "P3RT-9WZB",
      createdAt: iso(now - 12 * 24 * HOUR),
      lastSeenAt: iso(now - 2 * HOUR),
      lastLocation: "Berlin",
    },
    {
      id: "dev-old",
      kind: "desktop",
      name: "Old laptop",
      platform: "linux",
      osVersion: "Ubuntu 22.04",
      createdAt: iso(now - 200 * 24 * HOUR),
      lastSeenAt: iso(now - 90 * 24 * HOUR),
      blocked: true,
      wipeRequestedAt: iso(now - 24 * HOUR),
    },
    { id: "dev-web", kind: "browser", name: "Firefox", createdAt: iso(now - 3 * 24 * HOUR), lastSeenAt: iso(now - 5 * HOUR) },
  ];
}

async function start(browser, harnessPath, language) {
  const cloud = await startSyncServer();
  const h = await startHarness(harnessPath, language, { cloud, env: { TZ } });
  const p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ } });
  const main = p.main;
  check(await visible(main.locator(".sidebar"), 30000), `[${language}] the frame is up`);
  await h.emit("main", "navigate", "settings");
  check(await visible(main.locator('[data-view="settings"]'), 15000), `[${language}] the settings view shows`);
  return {
    cloud,
    h,
    p,
    main,
    async stop() {
      await p.close();
      await h.stop();
      await cloud.stop();
    },
  };
}

// The other devices first, then this computer with the session, so that the
// cards' first load after the session finds them all.
async function signInWithDevices(cloud, h, tag) {
  const [here, ...others] = serverDevices(Date.now());
  for (const d of others) await cloud.control({ cmd: "device", ...d });
  const session = await signIn(h, cloud, { deviceId: DEVICE, ...USER, device: here });
  check(typeof session.token === "string", `${tag} the harness holds a session: ${JSON.stringify(session)}`);
}

const card = (main, id) => main.locator(`.settings-slot[data-card="${id}"]`);
const row = (main, id) => card(main, "devices").locator(`.device-row[data-device="${id}"]`);

// Both cards, each alone in light and dark: nothing cut, nothing overlapping.
async function cardShots(main, artifacts, tag, name, ids) {
  for (const scheme of ["light", "dark"]) {
    await useScheme(main, scheme);
    for (const id of ids) {
      const selector = `.settings-slot[data-card="${id}"]`;
      const cut = await clippedTexts(main, selector);
      check(cut.length === 0, `${tag} ${id} card ${name} (${scheme}): no text is cut (${cut})`);
      const over = await overlappingTexts(main, selector);
      check(over.length === 0, `${tag} ${id} card ${name} (${scheme}): no texts overlap (${over})`);
      const element = main.locator(selector);
      // At the top, clear of the frame's floating button at the bottom.
      await element.evaluate((el) => el.scrollIntoView({ block: "start" }));
      await shot(element, path.join(artifacts, `${id}-card-${name}-${scheme}.png`));
    }
  }
  await useScheme(main, "light");
}

async function signedOutChecks(main, t, tag) {
  const account = card(main, "account");
  check(await visible(account.getByText(t("account.signed_out")), 15000), `${tag} signed out: ${t("account.signed_out")}`);
  for (const key of ["login.sign_in", "login.register"]) {
    check(await visible(account.getByRole("button", { name: t(key), exact: true }), 2000), `${tag} with the button ${t(key)}`);
  }
  check(await visible(card(main, "devices").getByText(t("account.devices.signed_out")), 5000), `${tag} the devices card asks to sign in`);
}

async function english({ browser, harnessPath, artifacts }) {
  const language = "en";
  const tag = "[en]";
  const t = (key, values) => text(language, key, values);
  const s = await start(browser, harnessPath, language);
  const { cloud, h, main } = s;
  try {
    await signedOutChecks(main, t, tag);
    check(
      (await card(main, "account").locator(".this-device .device-name").innerText()).startsWith(`${t("account.this_device")} · `),
      `${tag} this computer is named "${t("account.this_device")}"`,
    );
    await cardShots(main, artifacts, tag, "signed-out-en", ["account", "devices"]);

    // ---- signed in: the user, this computer and the server's devices ----
    await signInWithDevices(cloud, h, tag);
    const account = card(main, "account");
    check(await visible(account.locator(".account-user-name", { hasText: USER.name }), 15000), `${tag} the card names the user`);
    check((await account.locator(".account-user-email").innerText()) === USER.email, `${tag} and the e-mail`);
    const status = await command(h, "account_status", {});
    check(typeof status.device.fingerprint === "string" && status.device.fingerprint !== "", `${tag} the core has a fingerprint`);
    check(
      (await account.locator(".this-device .device-fingerprint").innerText()) === status.device.fingerprint,
      `${tag} this computer's row shows the fingerprint ${status.device.fingerprint}`,
    );
    check(
      await until(async () => (await card(main, "devices").locator(".device-row").count()) === 4, 15000),
      `${tag} the devices card lists the server's four devices`,
    );
    check((await row(main, DEVICE).locator(".kit-badge").allInnerTexts()).includes(t("account.this_device")), `${tag} this computer is marked`);
    check((await row(main, "dev-mac").innerText()).includes("MacBook Air · macOS 14.5 · Dovar Ziror 0.3.1"), `${tag} the Mac names macOS`);
    check((await row(main, DEVICE).innerText()).includes("ThinkPad T14 · Debian 12 · Dovar Ziror 0.3.2"), `${tag} this computer does not`);
    check(
      (await row(main, "dev-web").locator(".device-title").innerText()) === `${t("account.devices.browser")} · Firefox` &&
        (await row(main, "dev-web").getByRole("button").count()) === 0,
      `${tag} the browser reads "Browser · Firefox" and offers nothing`,
    );
    await cardShots(main, artifacts, tag, "signed-in-en", ["account", "devices"]);

    // ---- rename: one command, and the list shows the server's new name ----
    let from = (await h.dispatched()).length;
    await row(main, "dev-mac").getByRole("button", { name: t("account.devices.rename") }).click();
    const field = main.locator("dialog[open]").getByLabel(t("account.devices.name"));
    check(await visible(field, 5000), `${tag} the rename prompt opens`);
    check((await field.inputValue()) === "Studio", `${tag} prefilled with the name`);
    await field.fill("  Studio 2 ");
    await main.locator("dialog[open]").getByRole("button", { name: t("common.save") }).click();
    check(
      await until(async () => (await row(main, "dev-mac").locator(".device-title").innerText()) === "Studio 2", 10000),
      `${tag} the renamed device shows its new name`,
    );
    const renames = await calls(h, "account_device_rename", from);
    check(renames.length === 1 && renames[0][2].id === "dev-mac" && renames[0][2].name === "Studio 2", `${tag} one rename, trimmed: ${JSON.stringify(renames)}`);
    check(await visible(main.locator(".kit-toast", { hasText: t("account.devices.renamed") }), 5000), `${tag} the rename toast`);

    // ---- unblock: the question first, then the command ----
    from = (await h.dispatched()).length;
    await row(main, "dev-old").getByRole("button", { name: t("account.devices.unblock") }).click();
    const confirm = main.locator(".kit-confirm");
    check(await visible(confirm.getByText(t("account.devices.unblock_body", { name: "Old laptop" })), 5000), `${tag} the unblock asks`);
    check((await calls(h, "account_device_unblock", from)).length === 0, `${tag} nothing is sent before the answer`);
    await confirm.getByRole("button", { name: t("account.devices.unblock_confirm") }).click();
    check(await until(async () => (await calls(h, "account_device_unblock", from)).length === 1, 10000), `${tag} then one unblock command`);
    check(
      await until(async () => !(await row(main, "dev-old").locator(".kit-badge").allInnerTexts()).includes(t("account.devices.blocked")), 10000),
      `${tag} the device is no longer marked blocked`,
    );

    // ---- a failing device list shows its error inside the card ----
    const failed = await cloud.control({ cmd: "fail", operation: "query { devices", code: "INTERNAL", message: "devices are down" });
    check(failed.ok === true, `${tag} the server fails the next device list`);
    await card(main, "devices").getByRole("button", { name: t("account.devices.refresh") }).click();
    const error = card(main, "devices").locator(".account-error");
    check(await visible(error, 10000), `${tag} the failed list shows an error in the card`);
    const shown = await error.innerText();
    check(/\(E-ACCOUNT-\d\d\)$/.test(shown), `${tag} as the message and its code: ${shown}`);
    check((await card(main, "devices").locator(".device-row").count()) === 0, `${tag} instead of the list`);
    await card(main, "devices").getByRole("button", { name: t("account.devices.refresh") }).click();
    check(await until(async () => (await card(main, "devices").locator(".device-row").count()) === 4, 10000), `${tag} a refresh brings the list back`);

    // ---- sign-out: the question, then "Signed out." and both cards forget the account ----
    from = (await h.dispatched()).length;
    await account.getByRole("button", { name: t("account.sign_out"), exact: true }).click();
    check(await visible(confirm.getByText(t("account.sign_out_body")), 5000), `${tag} signing out asks: ${t("account.sign_out_body")}`);
    check((await calls(h, "account_sign_out", from)).length === 0, `${tag} nothing is sent before the answer`);
    await confirm.getByRole("button", { name: t("account.sign_out"), exact: true }).click();
    check(await visible(main.locator(".kit-toast", { hasText: t("account.signed_out_done") }), 10000), `${tag} "${t("account.signed_out_done")}"`);
    await signedOutChecks(main, t, tag);
    check((await card(main, "devices").locator(".device-row").count()) === 0, `${tag} the device list is gone`);
  } finally {
    await s.stop();
  }
}

async function german({ browser, harnessPath, artifacts }) {
  const language = "de";
  const tag = "[de]";
  const t = (key, values) => text(language, key, values);
  const s = await start(browser, harnessPath, language);
  const { cloud, h, main } = s;
  try {
    await signedOutChecks(main, t, tag);
    check(
      (await card(main, "account").locator(".this-device .device-name").innerText()).startsWith("Dieser Computer · "),
      `${tag} this computer is "Dieser Computer"`,
    );
    await cardShots(main, artifacts, tag, "signed-out-de", ["account", "devices"]);
    await signInWithDevices(cloud, h, tag);
    check(await visible(card(main, "account").getByText(t("account.signed_in_as")), 15000), `${tag} ${t("account.signed_in_as")}`);
    check(
      await until(async () => (await card(main, "devices").locator(".device-row").count()) === 4, 15000),
      `${tag} the devices card lists the server's four devices`,
    );
    check(
      (await row(main, "dev-old").innerText()).includes(t("account.devices.wipe_pending")),
      `${tag} the blocked device waits for its wipe: ${t("account.devices.wipe_pending")}`,
    );
    await cardShots(main, artifacts, tag, "signed-in-de", ["account", "devices"]);
  } finally {
    await s.stop();
  }
}

export async function run(ctx) {
  await english(ctx);
  await german(ctx);
}
