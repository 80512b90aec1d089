// The first-run guide against the real core: the permission rows from the
// real startup_check in Linux wording, the recommended downloads from the
// harness's loopback catalog with a rising card, "Next" once recognition is
// ready (a way on without it before), and the finish that stores onboardingDone.

import { check, openPages, sleep, startHarness, text, until, visible } from "./driver.mjs";
import { calls, checkedShots, TZ } from "./libraryKit.mjs";
import { FIXTURE_MODELS, publishFixtures, startupCheck } from "./modelsKit.mjs";

const percentOf = (line) => {
  const m = /(\d+)\s*%/.exec(line ?? "");
  return m ? Number(m[1]) : null;
};

async function guide({ browser, harnessPath, artifacts }, language) {
  const tag = `[${language}]`;
  const h = await startHarness(harnessPath, language, { settings: { onboardingDone: false }, env: { TZ } });
  // Each file halts at a third until the card is sampled and at two thirds until the rise is seen, so a
  // download is under way however slowly the page moves.
  await publishFixtures(h, FIXTURE_MODELS.map((m) => ({ ...m, holdAt: [0.33, 0.66] })));
  const p = await openPages(browser, h, { pill: false, context: { timezoneId: TZ } });
  const main = p.main;
  const t = (key, values) => text(language, key, values);
  const next = main.getByRole("button", { name: t("onboarding.next"), exact: true });
  try {
    check(await visible(main.locator('[data-view="onboarding"][data-step="welcome"]'), 30000), `${tag} the guide starts at its welcome step`);
    check((await main.locator(".sidebar").count()) === 0, `${tag} no frame before the end`);
    check((await main.locator(".onboarding-features li").count()) === 5, `${tag} five features`);
    await checkedShots(main, artifacts, `onboarding-welcome-${language}`, tag, "body");
    await next.click();

    // Permissions: the real answer, Linux wording, no settings button.
    check(await visible(main.locator('[data-step="permissions"]'), 5000), `${tag} the permissions step`);
    const answer = await startupCheck(h);
    const rows = main.locator(".permission-row");
    check(await until(async () => (await rows.count()) === 3, 5000), `${tag} three permission rows`);
    // The page asks startup_check again every two seconds: an answer it had before the
    // hotkeys were in place shows until its next one.
    const want = JSON.stringify([answer.accessibility, answer.microphone, answer.hotkeys].map((v) => String(v === true)));
    let states = [];
    await until(async () => {
      states = await rows.evaluateAll((els) => els.map((e) => e.dataset.granted));
      return JSON.stringify(states) === want;
    }, 10000);
    check(
      JSON.stringify(states) === want,
      `${tag} the rows follow startup_check: ${states} vs ${JSON.stringify(answer)}`,
    );
    check((await rows.nth(0).innerText()).includes(t("onboarding.perm_accessibility")), `${tag} the accessibility row in Linux words`);
    check((await main.getByText(t("onboarding.permissions_body")).count()) === 1, `${tag} the step's line in Linux words`);
    check((await main.getByRole("button", { name: t("onboarding.open_settings") }).count()) === 0, `${tag} no "Open settings" on Linux`);
    if (language === "en") {
      const retry = main.getByRole("button", { name: t("onboarding.retry") });
      if ((await retry.count()) > 0) {
        const from = (await h.dispatched()).length;
        await retry.click();
        check(await until(async () => (await calls(h, "reload_hotkeys", from)).length === 1, 5000), `${tag} "Try again" sends reload_hotkeys`);
      } else {
        check(answer.hotkeys === true, `${tag} the shortcut row is granted here`);
      }
    }
    await checkedShots(main, artifacts, `onboarding-permissions-${language}`, tag, "body");

    // Models: entering the step starts the recommended downloads.
    let from = (await h.dispatched()).length;
    await next.click();
    check(await visible(main.locator('[data-step="models"] [data-view="models"]'), 10000), `${tag} the models step embeds the models view`);
    check(await until(async () => (await calls(h, "models_install_recommended", from)).length === 1, 5000), `${tag} Next sends models_install_recommended`);
    // The cards with their percentages are in the view of all models.
    await main.getByRole("radio", { name: t("models2.view_all") }).click();
    const line = main.locator(".model-card-progress-line .kit-muted").first();
    const first = await until(async () => percentOf(await line.innerText().catch(() => null)), 20000, 50);
    // Not ready yet: the step can be left, and says what is missing.
    const skip = main.getByRole("button", { name: t("onboarding.models_skip") });
    check(await until(async () => (await skip.count()) === 1, 5000), `${tag} while recognition is not ready the step offers "${t("onboarding.models_skip")}"`);
    await h.control({ action: "release_downloads" });
    const risen = await until(async () => {
      const now = percentOf(await line.innerText().catch(() => null));
      return now !== null && first !== null && now > first ? now : null;
    }, 20000, 100);
    const shown = first === null ? JSON.stringify(await main.locator('[data-step="models"]').innerText().catch((e) => String(e))) : "";
    check(first !== null && risen !== null, `${tag} a card's percent rises (${first} → ${risen}) ${shown}`);
    await h.control({ action: "release_downloads" });
    await checkedShots(main, artifacts, `onboarding-models-${language}`, tag, "body");
    if (language === "en") {
      from = (await h.dispatched()).length;
      await main.getByRole("button", { name: t("onboarding.back") }).click();
      await next.click();
      check(await until(async () => (await calls(h, "models_install_recommended", from)).length === 1, 5000), `${tag} back and forward sends the install again`);
    }
    check(await until(async () => (await startupCheck(h))?.localReady === true, 60000, 250), `${tag} the downloads make recognition ready`);
    check(await until(async () => (await next.count()) === 1 && !(await next.isDisabled()), 10000), `${tag} Next shows once the polled check is ready`);
    check((await main.locator(".onboarding-skip-note").count()) === 0, `${tag} and the missing-model note is gone`);
    await next.click();

    // The shortcut and the finish.
    check(await visible(main.locator('[data-step="hotkey"]'), 5000), `${tag} the shortcut step`);
    check((await main.locator(".onboarding-hotkey .kit-key").allInnerTexts()).join("+") === t("linux.key_fn"), `${tag} the talk key reads ${t("linux.key_fn")}`);
    check((await main.locator(".onboarding-hotkey .keyboard-art").count()) === 1, `${tag} Fn shows the keyboard drawing`);
    await checkedShots(main, artifacts, `onboarding-hotkey-${language}`, tag, "body");
    from = (await h.dispatched()).length;
    await main.getByRole("button", { name: t("onboarding.finish") }).click();
    const saved = await until(async () => (await calls(h, "settings_save", from))[0] ?? null, 10000);
    check(saved && saved[2].next.onboardingDone === true, `${tag} "${t("onboarding.finish")}" saves onboardingDone`);
    check(await visible(main.locator(".sidebar"), 15000), `${tag} the frame appears`);
  } finally {
    await p.close();
    await h.stop();
  }
}

export async function run(ctx) {
  await Promise.all([guide(ctx, "en"), guide(ctx, "de")]);
}
