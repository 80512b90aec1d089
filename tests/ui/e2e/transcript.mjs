// The transcript editor against the real core: click and double-click,
// editing with the learned panel, speakers named and suggested, following the
// playhead, the speaker count, copy and export with the written files read
// back, and the edit hint.

import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { check, pauseClock, settled, text, until, visible } from "./driver.mjs";
import { calls, checkedShots, command, daysAgo, seed, startLibrary } from "./libraryKit.mjs";
import { callOf, meeting, openRecording, tempDir } from "./recordingKit.mjs";

const L = "en";
const tag = "[en]";
const currentTime = (main) => main.evaluate(() => document.querySelector(".audio-player audio")?.currentTime ?? -1);
// From now on, counts the playing audio's time updates that move its time on; `movedOn`
// resolves at the `times`-th.
const watchMoves = (main, times) =>
  main.evaluate((n) => {
    const audio = document.querySelector(".audio-player audio");
    let from = audio.currentTime;
    let moves = 0;
    window.__movedOn = new Promise((r) => {
      const seen = () => {
        if (audio.paused || audio.currentTime <= from) return;
        from = audio.currentTime;
        if (++moves < n) return;
        audio.removeEventListener("timeupdate", seen);
        r();
      };
      audio.addEventListener("timeupdate", seen);
    });
  }, times);
const movedOn = (main) => main.evaluate(() => window.__movedOn);
const segment = (main, i) => main.locator(`.transcript-segment[data-segment="${i}"]`);

// The viewport point of character `offset` in segment `i`'s text.
function pointOf(main, i, offset) {
  return main.evaluate(
    ([index, at]) => {
      const root = document.querySelector(`.transcript-segment[data-segment="${index}"]`);
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      let left = at;
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (left < n.textContent.length) {
          const r = document.createRange();
          r.setStart(n, left);
          r.setEnd(n, left + 1);
          const box = r.getBoundingClientRect();
          return { x: box.left + 1, y: box.top + box.height / 2 };
        }
        left -= n.textContent.length;
      }
      return null;
    },
    [i, offset],
  );
}

async function editing({ browser, harnessPath, artifacts }) {
  const { h, p, main } = await startLibrary(browser, harnessPath, L, { clock: { time: new Date() } });
  try {
    const id = await seed(
      h,
      meeting({
        segments: [
          { start: 0, end: 2, text: "Hello Anna, we need the budget.", speaker: 0 },
          { start: 2, end: 4, text: "Fine, I will call Mr. Brown.", speaker: 1 },
          { start: 4, end: 6, text: "Anna agrees.", speaker: 0 },
        ],
      }),
      6,
    );
    check(await openRecording(h, main, id), `${tag} the recording opens`);
    check(await visible(main.locator(".transcript-sentence").first(), 5000), `${tag} the sentences show`);

    // A click seeks after 230 ms, not before. The seek also starts playing, which a loaded
    // machine's polls can outrun: the time is read where the audio seeks to.
    await main.evaluate(() => {
      const audio = document.querySelector(".audio-player audio");
      window.__seekedTo = [];
      audio?.addEventListener("seeking", () => window.__seekedTo.push(audio.currentTime));
    });
    await main.clock.pauseAt(Date.now() + 1000);
    await main.locator(".transcript-sentence", { hasText: "Fine, I will call" }).click();
    await main.clock.runFor(200);
    const early = await currentTime(main);
    await main.clock.runFor(60);
    await main.clock.resume();
    const late = await until(() => main.evaluate(() => window.__seekedTo.find((t) => t >= 1.95 && t < 3) ?? null), 3000);
    check(early < 0.05 && late !== null, `${tag} a click seeks after 230 ms (${early} → ${late})`);
    await main.locator(".audio-player-play").click();
    await main.locator(".audio-player-play").click();

    // A double click edits at the pointer's offset.
    const at = await pointOf(main, 0, 12);
    await main.mouse.dblclick(at.x, at.y);
    const field = main.getByRole("textbox", { name: text(L, "transcript.edit_label") });
    check(await visible(field, 3000), `${tag} a double click opens the editor`);
    const caret = await field.evaluate((el) => el.selectionStart);
    check(caret >= 11 && caret <= 13, `${tag} the caret sits at the pointer's offset (${caret})`);

    // Escape restores; an unchanged Enter sends nothing; an emptied segment is refused.
    await field.fill("Something else.");
    await field.press("Escape");
    check((await segment(main, 0).innerText()) === "Hello Anna, we need the budget.", `${tag} Escape restores the text`);
    let from = (await h.dispatched()).length;
    await segment(main, 0).dblclick();
    await field.press("Enter");
    await settled(main);
    check((await calls(h, "entry_segment_update", from)).length === 0, `${tag} an unchanged Enter sends nothing`);
    await segment(main, 0).dblclick();
    await field.fill("   ");
    await field.press("Enter");
    check(await visible(main.locator(".kit-toast-bad", { hasText: text(L, "transcript.empty") }), 3000), `${tag} an emptied segment is refused`);
    check((await calls(h, "entry_segment_update", from)).length === 0, `${tag} the refused edit sends nothing`);

    // A correction the core learns from: the learned panel, "Also change …", "Undo".
    from = (await h.dispatched()).length;
    await segment(main, 0).dblclick();
    await field.fill("Hello Anja, we need the budget.");
    await field.press("Enter");
    const updated = await callOf(h, "entry_segment_update", from);
    check(updated && updated[2].index === 0 && updated[2].text === "Hello Anja, we need the budget.", `${tag} Enter sends entry_segment_update`);
    await settled(main);
    check((await calls(h, "entry_segment_update", from)).length === 1, `${tag} Enter and the blur after it commit once`);
    check(await visible(main.getByText(text(L, "transcript.saved")), 3000), `${tag} the segment shows "Saved ✓"`);
    const panel = main.locator(".learned-notice");
    check(await visible(panel, 5000), `${tag} the learned panel opens`);
    // The pointer on the panel holds it open while a loaded machine takes the screenshots.
    await panel.hover();
    await checkedShots(main, artifacts, "transcript-learned-en", tag, ".recording-view");
    const others = panel.getByRole("button", { name: text(L, "transcript.learned.others", { count: 1 }) });
    if (check(await visible(others, 2000), `${tag} the panel offers one more place: ${await panel.innerText().catch(() => "")}`)) {
      from = (await h.dispatched()).length;
      await others.click();
      const replaced = await callOf(h, "entry_replace_all", from);
      check(replaced && JSON.stringify(replaced[2].indices) === "[2]" && replaced[2].heard === "Anna" && replaced[2].corrected === "Anja", `${tag} "Also change" sends entry_replace_all: ${JSON.stringify(replaced?.[2])}`);
      check(await until(async () => (await segment(main, 2).innerText()).includes("Anja"), 5000), `${tag} the other place changes`);
    }
    from = (await h.dispatched()).length;
    await panel.getByRole("button", { name: text(L, "transcript.learned.undo") }).first().click();
    check(await callOf(h, "vocab_undo", from), `${tag} "Undo" sends vocab_undo`);
    check(await visible(main.locator(".kit-toast", { hasText: text(L, "transcript.learned.undone") }), 3000), `${tag} "No longer learned" shows`);

    // Following: the wheel while playing stops it; paused, it does not.
    // Playing is seen as the audio's own time moving; the follow window runs on the page's clock.
    const playedPast = (t) => until(async () => (await currentTime(main)) > t, 5000);
    await main.locator(".transcript-sentence").first().click();
    // The click seeks back from about 2 s to the first sentence, then plays.
    await until(async () => (await currentTime(main)) < 1, 5000);
    await playedPast(0.1);
    // The element's last time update comes with its pause event; only after both has the
    // playhead stopped for the page.
    await main.evaluate(() => {
      const audio = document.querySelector(".audio-player audio");
      window.__pauseSeen = new Promise((r) => audio.addEventListener("pause", () => r(), { once: true }));
    });
    await main.locator(".audio-player-play").click();
    await main.evaluate(() => window.__pauseSeen);
    await settled(main);
    await pauseClock(main);
    await main.clock.runFor(1200);
    await main.clock.resume();
    await main.mouse.move(600, 500);
    await main.mouse.wheel(0, 200);
    await settled(main);
    // Playing again: the page sees the playhead move with the element's time updates; the
    // way back is drawn from the second on, once the first has marked the playhead as moving.
    await watchMoves(main, 2);
    await main.locator(".audio-player-play").click();
    await movedOn(main);
    await settled(main);
    // Had the paused wheel stopped following, the way back would show now that it plays.
    check((await main.locator(".transcript-follow").count()) === 0, `${tag} paused, the wheel keeps following`);
    // The page's time stands still from the playhead's next move to the wheel, so that a
    // loaded machine, which can stall the audio for a moment, cannot let the window pass.
    await main.clock.setFixedTime(await main.evaluate(() => Date.now()));
    await watchMoves(main, 1);
    await movedOn(main);
    await settled(main);
    await main.mouse.wheel(0, 200);
    const follow = main.getByRole("button", { name: text(L, "transcript.follow") });
    check(await visible(follow, 2000), `${tag} the wheel while playing shows "Back to current position"`);
    await main.locator(".audio-player-play").click();
  } finally {
    await p.close();
    await h.stop();
  }
}

async function speakers({ browser, harnessPath, artifacts }) {
  const { h, p, main, menus, dialogs } = await startLibrary(browser, harnessPath, L);
  try {
    const lisa = await command(h, "person_create", { firstName: "Lisa", lastName: "Berg" });
    const id = await seed(
      h,
      meeting({ speakers: [{ index: 1, level: "likely", suggestion: lisa.id, probability: 0.82, rejected: [] }] }),
      6,
    );
    check(await openRecording(h, main, id), `${tag} the recording opens`);
    const chips = main.locator(".speaker-chip");
    check(await until(async () => (await chips.count()) === 2, 5000), `${tag} two speaker chips`);
    const likely = main.locator(".speaker-chip-likely");
    check((await likely.innerText()) === text(L, "speakers.likely", { name: "Lisa", percent: 82 }), `${tag} the likely chip reads "Lisa? · 82 %"`);

    // Decline, which removes the suggestion.
    let from = (await h.dispatched()).length;
    await main.getByRole("button", { name: text(L, "speakers.reject"), exact: true }).click();
    const rejected = await callOf(h, "entry_speaker_reject", from);
    check(rejected && rejected[2].speaker === 1, `${tag} reject sends entry_speaker_reject for speaker 1`);
    check(await until(async () => (await likely.count()) === 0, 5000), `${tag} declining removes the suggestion`);

    // A new name applied to all paragraphs: a new person, then the assignment with segments null.
    await chips.first().click();
    const editor = main.getByRole("dialog", { name: text(L, "speakers.editor_title") });
    check(await visible(editor, 3000), `${tag} the speaker editor opens`);
    check((await editor.getByText(text(L, "speakers.from_transcript")).count()) > 0, `${tag} names from the text are offered`);
    check((await editor.getByText(text(L, "speakers.remember_dediv")).count()) === 0, `${tag} no "Remember voice" while voice recognition is off`);
    await editor.locator(".speaker-editor-input").fill("Anna Schmidt");
    await checkedShots(main, artifacts, "transcript-speaker-editor-en", tag, ".recording-view");
    from = (await h.dispatched()).length;
    await editor.getByRole("button", { name: text(L, "speakers.apply_all"), exact: true }).click();
    const created = await callOf(h, "person_create", from);
    check(created && created[2].firstName === "Anna" && created[2].lastName === "Schmidt", `${tag} person_create splits the name`);
    const assigned = await callOf(h, "entry_speaker_assign", from);
    check(assigned && assigned[2].segments === null && assigned[2].speaker === 0 && assigned[2].remember === false, `${tag} applied to all: segments null (${JSON.stringify(assigned?.[2])})`);
    check(await until(async () => (await chips.first().innerText()) === "Anna", 5000), `${tag} the chip shows the name`);

    // To one paragraph, then "Remove name". Lisa was declined for this speaker: the typed name is a new person.
    await chips.nth(1).click();
    await editor.locator(".speaker-editor-input").fill("Lisa");
    check((await editor.locator(".speaker-candidate").count()) === 1, `${tag} a declined person is no candidate`);
    await editor.locator(".speaker-candidate-new").click();
    from = (await h.dispatched()).length;
    await editor.getByRole("button", { name: text(L, "speakers.apply_one"), exact: true }).click();
    const one = await callOf(h, "entry_speaker_assign", from);
    check(one && JSON.stringify(one[2].segments) === "[1]" && one[2].personId && one[2].personId !== lisa.id, `${tag} applied to one paragraph: its segments (${JSON.stringify(one?.[2])})`);
    await until(async () => (await chips.nth(1).innerText()).startsWith("Lisa"), 5000);
    await chips.nth(1).click();
    from = (await h.dispatched()).length;
    await editor.getByRole("button", { name: text(L, "speakers.unname"), exact: true }).click();
    const removed = await callOf(h, "entry_speaker_assign", from);
    check(removed && removed[2].personId === null && removed[2].remember === false, `${tag} "Remove name" assigns no person`);

    // With voice recognition on, "Remember voice" shows.
    await command(h, "dediv_recognition_set", { enabled: true, delete: false });
    await openRecording(h, main, id);
    await chips.first().click();
    check(await visible(editor.getByText(text(L, "speakers.remember_dediv")), 3000), `${tag} "Remember voice" with voice recognition on`);
    await main.keyboard.press("Escape");

    // The speaker count: the real command's error, the spinner gone.
    from = (await h.dispatched()).length;
    await main.getByLabel(text(L, "speakers.count_label")).selectOption("3");
    const counted = await callOf(h, "entry_speakers_count", from);
    check(counted && counted[2].count === 3, `${tag} a count choice sends entry_speakers_count 3`);
    check(await visible(main.locator(".kit-toast-bad"), 10000), `${tag} its error is toasted`);
    check(await until(async () => (await main.locator(".transcript-count .kit-spinner").count()) === 0, 5000), `${tag} the spinner is gone`);

    // Copy: transcript_text, then copy_text.
    menus.next.push(text(L, "transcript.copy_times"));
    from = (await h.dispatched()).length;
    await main.getByRole("button", { name: text(L, "transcript.copy"), exact: true }).click();
    const asked = await callOf(h, "transcript_text", from);
    const copied = await callOf(h, "copy_text", from);
    check(asked && asked[2].options.timestamps === true && copied && copied[2].text.includes("budget"), `${tag} the copy menu copies the transcript text`);

    // Export: SRT keeps its times with the switch off under docx; PDF and Markdown.
    const out = tempDir();
    const exportAs = async (format, file, before) => {
      await main.getByRole("button", { name: text(L, "transcript.export"), exact: true }).click();
      const dialog = main.locator("dialog[open]");
      await dialog.waitFor({ state: "visible" });
      await settled(main);
      if (before) await before(dialog);
      await dialog.getByRole("radio", { name: text(L, `transcript.format_${format}`) }).click();
      const target = path.join(out, file);
      dialogs.answers.push(target);
      await dialog.getByRole("button", { name: text(L, "transcript.export_run"), exact: true }).click();
      return (await until(async () => existsSync(target), 10000)) ? target : null;
    };
    const srt = await exportAs("srt", "t.srt", async (dialog) => {
      await dialog.getByRole("switch", { name: text(L, "transcript.timestamps") }).click();
    });
    check(srt && /00:00:00,000 --> /.test(readFileSync(srt, "utf8")), `${tag} SRT has timestamps after the switch was turned off`);
    const pdf = await exportAs("pdf", "t.pdf");
    const pdfText = pdf ? execFileSync("pdftotext", [pdf, "-"], { encoding: "utf8" }) : "";
    check(pdfText.includes("Budget meeting"), `${tag} pdftotext shows the title`);
    await chips.first().click();
    await editor.locator(".speaker-editor-input").fill("Anna Schmidt");
    await editor.locator(".speaker-candidate").first().click();
    await editor.getByRole("button", { name: text(L, "speakers.apply_all"), exact: true }).click();
    await until(async () => (await chips.first().innerText()).startsWith("Anna"), 5000);
    const md = await exportAs("md", "t.md");
    check(md && readFileSync(md, "utf8").includes("Anna"), `${tag} Markdown holds the speaker names`);

    // The edit hint: closed, dismissed in the core, gone after a reload.
    from = (await h.dispatched()).length;
    await main.locator(".transcript-hint-close").click();
    check(await callOf(h, "transcript_hint_dismiss", from), `${tag} closing the hint sends transcript_hint_dismiss`);
    await openRecording(h, main, id);
    await settled(main);
    check((await main.locator(".transcript-hint").count()) === 0, `${tag} the hint stays gone after a reload`);

    // A dictation offers no split, even with audio.
    const dictation = await seed(h, { title: "Dictation", recordedMs: daysAgo(0) - 1000, category: "dictation", segments: [{ start: 0, end: 2, text: "Eins zwei." }] }, 2);
    await openRecording(h, main, dictation);
    await settled(main);
    check((await main.getByRole("button", { name: text(L, "speakers.separate") }).count()) === 0, `${tag} a dictation offers no speaker split`);
  } finally {
    await p.close();
    await h.stop();
  }
}

async function german({ browser, harnessPath, artifacts }) {
  const de = "[de]";
  const { h, p, main } = await startLibrary(browser, harnessPath, "de");
  try {
    const id = await seed(h, meeting({
      title: "Abstimmung Budget",
      segments: [
        { start: 0, end: 3, text: "Hallo Frau Müller, wir brauchen das Budget.", speaker: 0 },
        { start: 3, end: 6, text: "Gut, ich rufe Herrn Braun an.", speaker: 1 },
        { start: 6, end: 9, text: "Frau Müller stimmt zu.", speaker: 0 },
      ],
    }), 9);
    check(await openRecording(h, main, id), `${de} the recording opens`);
    await main.locator(".speaker-chip").first().click();
    const editor = main.getByRole("dialog", { name: text("de", "speakers.editor_title") });
    check(await visible(editor, 3000), `${de} the speaker editor opens`);
    check((await editor.innerText()).includes("Müller"), `${de} the name from the text is offered`);
    await checkedShots(main, artifacts, "transcript-speaker-editor-de", de, ".recording-view");
    await main.keyboard.press("Escape");
    await main.locator('.transcript-segment[data-segment="0"]').dblclick();
    const field = main.getByRole("textbox", { name: text("de", "transcript.edit_label") });
    await field.fill("Hallo Frau Möller, wir brauchen das Budget.");
    await field.press("Enter");
    check(await visible(main.locator(".learned-notice"), 5000), `${de} the learned panel opens`);
    await checkedShots(main, artifacts, "transcript-learned-de", de, ".recording-view");
  } finally {
    await p.close();
    await h.stop();
  }
}

export const parts = { editing, speakers, de: german };

export async function run(ctx) {
  await Promise.all(Object.values(parts).map((part) => part(ctx)));
}
