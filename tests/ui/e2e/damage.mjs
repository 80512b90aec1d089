// A damaged profile file in the data folder: the main window tells the user
// once which data was started again and where the damaged copy is kept, and
// the profile works again.

import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { check, openPages, shot, startHarness, text, until, visible } from "./driver.mjs";

export async function run({ browser, harnessPath, artifacts, language }) {
  const tag = `[${language}]`;
  const t = (key, values) => text(language, key, values);
  const h = await startHarness(harnessPath, language);
  try {
    const saved = await h.invoke("main", "profile_save", {
      profile: { firstName: "Ada", lastName: "Lovelace", jobTitle: "", company: "Engines", terms: [] },
    });
    check(saved.ok, `${tag} the profile is saved`);
    // One flipped bit while the program runs: the profile is read anew by every reader.
    const file = path.join(h.dataFolder, "profil/profil.bin");
    const bytes = readFileSync(file);
    bytes[bytes.length >> 1] ^= 0x04;
    writeFileSync(file, bytes);

    const p = await openPages(browser, h, { pill: false });
    try {
      const notice = p.main.locator(".damage-notice");
      check(await visible(notice, 20000), `${tag} the notice shows when the main window starts`);
      const shown = (await notice.textContent()) ?? "";
      check(shown.includes(t("damaged.title")), `${tag} the notice has its title`);
      check(shown.includes(t("damaged.store.profile")), `${tag} the notice names the profile`);
      check(shown.includes(t("damaged.kept")), `${tag} the notice says the damaged copy is kept`);
      const kept = readdirSync(path.dirname(file)).filter((n) => n.startsWith("profil.bin.defekt-"));
      check(kept.length === 1 && shown.includes(`profil/${kept[0]}`), `${tag} the notice names the kept copy ${kept[0]}`);
      check(kept.length === 1 && readFileSync(path.join(path.dirname(file), kept[0])).equals(bytes), `${tag} the copy holds the damaged bytes`);
      await shot(p.main, path.join(artifacts, `e2e-damage-notice-${language}.png`));
      await notice.getByRole("button", { name: t("damaged.ok") }).click();
      check(await until(async () => (await notice.count()) === 0, 5000), `${tag} the notice closes`);

      // Told once: a reload of the main window shows it no more.
      await p.main.reload({ timeout: 60000 });
      await p.main.locator(".app-shell").waitFor({ timeout: 20000 });
      check((await p.main.locator(".damage-notice").count()) === 0, `${tag} a second start of the window shows no notice`);
      const again = await h.invoke("main", "profile_save", {
        profile: { firstName: "Grace", lastName: "", jobTitle: "", company: "", terms: [] },
      });
      const read = await h.invoke("main", "profile_get", {});
      check(again.ok && read.ok && read.value.firstName === "Grace", `${tag} the profile works again`);
    } finally {
      await p.close();
    }
  } finally {
    await h.stop();
  }
}
