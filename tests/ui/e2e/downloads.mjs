// A model download in the activity strip: the harness publishes a one-model
// catalog whose file its own TLS server on 127.0.0.1 serves throttled; the
// strip shows the model's name and a rising percentage, Cancel clears it
// without a toast, and a second install ends with the "installed" toast.

import path from "node:path";
import { check, openPages, settled, shot, startHarness, text, toastShown, until, visible, watchToasts } from "./driver.mjs";

const percentOf = (line) => {
  const m = /(\d+)\s*%/.exec(line ?? "");
  return m ? Number(m[1]) : null;
};

export async function run({ browser, harnessPath, artifacts, language }) {
  const tag = `[${language}]`;
  const h = await startHarness(harnessPath, language);
  // Before the pages load, so the strip learns the model's name from the overview.
  // The file halts at a third until the strip is sampled and at two thirds until Cancel is clicked.
  const published = await h.control({ action: "publish_catalog", name: "Testmodell Eins", sizeBytes: 1572864, holdAt: [0.33, 0.66] });
  check(published && published.id === "e2e-model", `${tag} publish_catalog answers the id: ${JSON.stringify(published)}`);
  const p = await openPages(browser, h, { pill: false });
  try {
    const { main } = p;
    check(await visible(main.locator(".sidebar"), 20000), `${tag} the frame is up`);
    const strip = main.locator(".activity-strip-text");
    const lineNow = () => strip.innerText().catch(() => null);

    await main.evaluate(() => window.__dovarHost.invoke("model_install", { id: "e2e-model" }));
    const heading = text(language, "activity.downloading", { name: "Testmodell Eins" });
    const first = await until(async () => {
      const line = await lineNow();
      return line && line.startsWith(heading) && percentOf(line) !== null ? line : null;
    }, 15000);
    check(first !== null, `${tag} the strip names the model with a percentage: ${JSON.stringify(await lineNow())}`);
    await h.control({ action: "release_downloads" });
    const risen = await until(async () => {
      const now = percentOf(await lineNow());
      return now !== null && now > percentOf(first) ? now : null;
    }, 15000);
    check(risen !== null, `${tag} the percentage rises (${percentOf(first)} → ${risen})`);
    await shot(main, path.join(artifacts, `downloads-progress-${language}.png`));

    // The download's end reaches the page as "model-installed"; a toast would follow from it.
    await main.evaluate(async () => {
      window.__installed = [];
      await window.__dovarHost.listen("model-installed", (e) => window.__installed.push(e.payload));
    });
    await main.locator(".activity-strip-cancel").click();
    check(await until(async () => (await strip.count()) === 0, 10000), `${tag} Cancel clears the strip`);
    const ended = await until(() => main.evaluate(() => window.__installed.length > 0), 10000);
    await settled(main);
    check(ended && (await main.locator(".kit-toast-bad").count()) === 0, `${tag} a cancelled download shows no toast`);
    await h.control({ action: "release_downloads" });

    // A toast lasts seconds, which a loaded machine's polls can miss: every one shown is kept.
    await watchToasts(main);
    await main.evaluate(() => window.__dovarHost.invoke("model_install", { id: "e2e-model" }));
    const installed = text(language, "activity.installed");
    check(await toastShown(main, installed, 30000), `${tag} the second install ends with the "${installed}" toast`);
    check((await strip.count()) === 0, `${tag} the strip is empty once the model is installed`);
    await shot(main, path.join(artifacts, `downloads-installed-${language}.png`));
  } finally {
    await p.close();
    await h.stop();
  }
}
