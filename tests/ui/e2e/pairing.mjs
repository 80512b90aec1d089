// Pairing two devices through their pages, against two harnesses on one test
// sync server: A syncs, B is signed in and joins. The QR code on B's page is
// read back with zbarimg; a declined request ends B's polling and its dialog
// stays closed; an approved one puts B into the vault, and A removes it again.

import { execFileSync } from "node:child_process";
import path from "node:path";
import { answered, check, pauseClock, readShot, settled, startSyncServer, until, useScheme, visible } from "./driver.mjs";
import { calls, checkedShots } from "./libraryKit.mjs";
import { card, confirm, openDialog, startDevice, toast } from "./syncKit.mjs";

// The QR code of the open join dialog with 8 px of the dialog around it, decoded.
async function decodeQr(main, file) {
  const box = await main.locator('[data-testid="pairing-qr"] svg').boundingBox();
  if (!box) return null;
  await readShot(main, file, { clip: { x: box.x - 8, y: box.y - 8, width: box.width + 16, height: box.height + 16 } });
  try {
    return execFileSync("zbarimg", ["--raw", "-q", file], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
  } catch {
    return null;
  }
}

// The id and uri of B's request as its latest poll answers them.
async function latestPoll(h, from) {
  const polls = await calls(h, "sync_pair_poll", from);
  const last = polls.at(-1);
  if (!last) return null;
  const answer = await h.invoke("main", "sync_pair_poll", { id: last[2].id });
  return answer.ok ? answer.value : null;
}

async function road({ browser, harnessPath, artifacts }, language) {
  const tag = `[${language}]`;
  const server = await startSyncServer();
  const a = await startDevice(browser, harnessPath, language, server);
  // B's page runs on Playwright's clock, so that its polling timer can be run on past its period.
  // The new device's code is read off its page as the user sees it, grain and all.
  const b = await startDevice(browser, harnessPath, language, server, { clock: {}, effects: true });
  const t = a.t;
  try {
    // ---- A syncs ----
    await a.signIn("device-a", { device: { name: "Desk A" } });
    await card(a.main).getByRole("button", { name: t("sync.enable") }).click();
    check(await visible(openDialog(a.main, t("sync.recovery.title")), 30000), `${tag} A: a new vault with its words`);
    await a.main.keyboard.press("Escape");
    const requests = card(a.main).locator('[data-section="pairing"]');
    check(await visible(requests.getByText(t("sync.pair.none"), { exact: false }), 15000), `${tag} A: no device wants to pair yet`);

    // ---- B asks to join; the QR code holds the request's text ----
    await b.signIn("device-b", { device: { name: "Desk B" } });
    const bCard = card(b.main);
    await bCard.getByRole("button", { name: t("sync.enable") }).click();
    const join = openDialog(b.main, t("sync.join.title"));
    check(await visible(join, 30000), `${tag} B: "Turn on sync" opens the join dialog`);
    await checkedShots(b.main, artifacts, `pairing-join-choose-${language}`, tag, "dialog[open]");
    let from = (await b.h.dispatched()).length;
    await join.getByRole("button", { name: t("sync.join.with_device") }).click();
    check(await visible(join.locator('[data-testid="pairing-qr"] svg'), 30000), `${tag} B: "Pair with another device" shows the QR code`);
    check(await until(async () => (await calls(b.h, "sync_pair_poll", from)).length > 0, 10000), `${tag} B polls its request`);
    const first = await latestPoll(b.h, from);
    for (const scheme of ["light", "dark"]) {
      await useScheme(b.main, scheme);
      const decoded = await decodeQr(b.main, path.join(artifacts, `pairing-qr-${language}-${scheme}.png`));
      check(first && decoded === first.uri, `${tag} zbarimg reads the poll's uri in ${scheme}: ${decoded} (${first?.uri})`);
    }
    await useScheme(b.main, "light");

    // ---- A sees it without a refresh and declines ----
    const row = requests.locator(`[data-request="${first?.id}"]`);
    check(await visible(row, 30000), `${tag} A lists B's request after "sync-pairing"`);
    await row.getByRole("button", { name: t("sync.pair.check") }).click();
    const request = a.main.locator("dialog.sync-pair-dialog[open]");
    check(await visible(request.getByRole("button", { name: t("sync.pair.reject") }), 10000), `${tag} A: the request dialog`);
    await request.getByRole("button", { name: t("sync.pair.reject") }).click();
    check(await toast(a.main, t("sync.pair.rejected")), `${tag} A: "${t("sync.pair.rejected")}"`);
    check(await visible(join.getByText(t("sync.pair.expired")), 20000), `${tag} B shows the expiry`);
    const polled = (await calls(b.h, "sync_pair_poll")).length;
    // Ten seconds on B's clock, several polling periods; whatever they started has reached
    // the core once a later call of the page has passed the bridge and every call is answered.
    await pauseClock(b.main);
    await b.main.clock.runFor(10000);
    await b.main.evaluate(() => window.__dovarHost.shell("e2e.mark"));
    await answered(b.main);
    check((await calls(b.h, "sync_pair_poll")).length === polled, `${tag} B dispatches no further poll`);
    await b.main.clock.resume();
    // Closed, the card reloads the status, which still names the declined request.
    from = (await b.h.dispatched()).length;
    await join.getByRole("button", { name: t("sync.join.cancel") }).click();
    const reloaded = await until(async () => (await calls(b.h, "sync_status", from)).length > 0, 10000);
    await settled(b.main);
    check(reloaded && (await openDialog(b.main, t("sync.join.title")).count()) === 0, `${tag} B's dialog stays closed`);

    // ---- again: the codes match and B joins ----
    await bCard.getByRole("button", { name: t("sync.enable") }).click();
    check(await visible(join, 30000), `${tag} B: the join dialog again`);
    from = (await b.h.dispatched()).length;
    await join.getByRole("button", { name: t("sync.join.with_device") }).click();
    check(await until(async () => (await calls(b.h, "sync_pair_poll", from)).length > 0, 10000), `${tag} B polls its new request`);
    const second = await latestPoll(b.h, from);
    const again = requests.locator(`[data-request="${second?.id}"]`);
    check(await visible(again, 30000), `${tag} A lists the new request`);
    await again.getByRole("button", { name: t("sync.pair.check") }).click();
    const asked = a.main.locator("dialog.sync-pair-dialog[open]");
    check(await visible(asked.getByText(t("sync.pair.waiting")), 10000), `${tag} A: "Check" waits for the new device`);
    const aCode = asked.locator(".comparison-code");
    const bCode = join.locator(".comparison-code");
    check(await visible(aCode, 20000), `${tag} A shows the code`);
    check(await visible(bCode, 20000), `${tag} B shows the code`);
    const codes = [await aCode.innerText(), await bCode.innerText()];
    check(/^\d{3} \d{3}$/.test(codes[0]) && codes[0] === codes[1], `${tag} both show the same code: ${codes}`);
    await checkedShots(b.main, artifacts, `pairing-join-code-${language}`, tag, "dialog[open]");
    await checkedShots(a.main, artifacts, `pairing-request-${language}`, tag, "dialog[open]");
    const listed = (await calls(a.h, "sync_pair_requests")).length;
    // The server holds the approval: while it waits, neither button can be pressed.
    await server.control({ cmd: "hold", operation: "approvePairingRequest" });
    await asked.getByRole("button", { name: t("sync.pair.approve") }).click();
    check(await until(async () => (await server.control({ cmd: "held" })).held === 1, 15000), `${tag} A's approval reaches the server`);
    const decline = asked.getByRole("button", { name: t("sync.pair.reject") });
    const approve = asked.getByRole("button", { name: t("sync.pair.approve") });
    check((await decline.isDisabled()) && (await approve.isDisabled()), `${tag} A: Decline and Approve are disabled until the answer`);
    await decline.click({ force: true });
    await server.control({ cmd: "release", operation: "approvePairingRequest" });
    check(await toast(a.main, t("sync.pair.approved"), 30000), `${tag} A: "${t("sync.pair.approved")}"`);
    check((await calls(a.h, "sync_pair_reject")).length === 1, `${tag} A sent only the first request's decline`);
    check(await until(async () => (await calls(a.h, "sync_pair_requests")).length > listed, 10000), `${tag} A reloads the list`);
    check(await toast(b.main, t("sync.join.done"), 60000), `${tag} B: "${t("sync.join.done")}"`);
    check(await until(async () => (await join.count()) === 0, 10000), `${tag} B's dialog closes`);
    check(await visible(bCard.locator(".sync-state"), 30000), `${tag} B's card shows sync on`);
    const member = card(a.main).locator('[data-member="device-b"]');
    check(await visible(member, 20000), `${tag} A's members list B`);
    check((await member.getByText(t("sync.members.unconfirmed")).count()) === 0, `${tag} without "not confirmed"`);

    // ---- A removes B ----
    await member.getByRole("button", { name: t("sync.members.remove") }).click();
    check(await confirm(a.main, t("sync.members.remove_body"), t("sync.members.remove")), `${tag} removing asks`);
    check(await toast(a.main, t("sync.members.removed"), 60000), `${tag} A: "${t("sync.members.removed")}"`);
    check(await until(async () => (await member.count()) === 0, 10000), `${tag} B leaves the list`);
  } finally {
    await a.p.close();
    await b.p.close();
    await a.h.stop();
    await b.h.stop();
    await server.stop();
  }
}

// One CTest entry per language, side by side.
export const parts = { en: (ctx) => road(ctx, "en"), de: (ctx) => road(ctx, "de") };

export async function run(ctx) {
  await Promise.all(Object.values(parts).map((part) => part(ctx)));
}
