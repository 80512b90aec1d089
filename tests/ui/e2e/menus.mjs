// The page's right click outside any element's own menu: the shell's pop-up
// with the edit items in the language, Copy only over a selection, else nothing.

import { check, openPages, settled, startHarness, text, visible } from "./driver.mjs";

// Puts a field, a paragraph and a blank paragraph into the content area.
async function stage(page) {
  await page.evaluate(() => {
    const host = document.querySelector(".main-content");
    host.insertAdjacentHTML(
      "beforeend",
      '<div id="e2e-menus" style="padding:40px"><input id="e2e-input" value="Feld"> ' +
        '<p id="e2e-words" style="user-select:text">ein paar Worte</p>' +
        '<p id="e2e-blank" style="user-select:text;white-space:pre">     </p>' +
        '<div id="e2e-empty" style="height:60px"></div></div>',
    );
  });
}

async function select(page, id) {
  await page.evaluate((which) => {
    const s = window.getSelection();
    s.removeAllRanges();
    if (!which) return;
    const r = document.createRange();
    r.selectNodeContents(document.getElementById(which));
    s.addRange(r);
  }, id);
}

export async function run({ browser, harnessPath, language }) {
  const tag = `[${language}]`;
  const h = await startHarness(harnessPath, language);
  const p = await openPages(browser, h, { pill: false });
  try {
    const { main } = p;
    check(await visible(main.locator(".sidebar"), 20000), `${tag} the frame is up`);
    await stage(main);
    const edit = [
      { kind: "cut", text: text(language, "menu.cut") },
      { kind: "copy", text: text(language, "menu.copy") },
      { kind: "paste", text: text(language, "menu.paste") },
      { kind: "separator" },
      { kind: "selectAll", text: text(language, "menu.select_all") },
    ];
    const cases = [
      ["a text field", "#e2e-input", null, edit],
      ["a text field with a selection elsewhere", "#e2e-input", "e2e-words", edit],
      ["a non-blank selection", "#e2e-words", "e2e-words", [{ kind: "copy", text: text(language, "menu.copy") }]],
      ["a blank selection", "#e2e-blank", "e2e-blank", null],
      ["an empty spot", "#e2e-empty", null, null],
    ];
    for (const [what, selector, selection, want] of cases) {
      await select(main, selection);
      const from = p.shellCalls.length;
      await main.locator(selector).click({ button: "right" });
      await settled(main);
      const menus = p.shellCalls.slice(from).filter((c) => c.op === "menu.popup");
      if (want === null) {
        check(menus.length === 0, `${tag} right-click on ${what} shows no menu (${JSON.stringify(menus)})`);
      } else {
        const got = menus.length === 1 ? menus[0].args.items : menus;
        check(JSON.stringify(got) === JSON.stringify(want), `${tag} right-click on ${what}: ${JSON.stringify(got)}`);
      }
    }
  } finally {
    await p.close();
    await h.stop();
  }
}
