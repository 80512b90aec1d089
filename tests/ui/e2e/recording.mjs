// The recording view against the real core: renaming, tabs and their keys,
// the summary's states and its stream, the audio player with Space and the
// dictation guard, processing progress, the details, the downloads with the
// written files read back and shown in the file manager, what an imported
// file's audio lacks, a summary without a language model, a sealed folder's
// recording and deleting.

import { existsSync, readFileSync, realpathSync } from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { check, settled, text, until, visible } from "./driver.mjs";
import { calls, checkedShots, command, daysAgo, seed, startLibrary } from "./libraryKit.mjs";
import { callOf, meeting, openRecording, python, tempDir, view } from "./recordingKit.mjs";

const selectedTab = (main) => main.locator('.recording-view [role="tab"][aria-selected="true"]').innerText().catch(() => "");
const audioState = (main) =>
  main.evaluate(() => {
    const a = document.querySelector(".audio-player audio");
    if (!a) return null;
    return {
      paused: a.paused,
      currentTime: a.currentTime,
      duration: a.duration,
      seekableEnd: a.seekable.length ? a.seekable.end(a.seekable.length - 1) : 0,
      seekableStart: a.seekable.length ? a.seekable.start(0) : -1,
    };
  });

async function behaviour({ browser, harnessPath, artifacts }) {
  const tag = "[en]";
  const L = "en";
  const { h, p, main, menus, dialogs } = await startLibrary(browser, harnessPath, L);
  try {
    const folder = (await command(h, "folder_create", { name: "Projects", parentId: null })).id;
    const label = (await command(h, "label_create", { name: "Urgent", color: "red" })).id;
    const id = await seed(h, meeting({ folderId: folder, labels: [label] }), 6);

    check(await openRecording(h, main, id), `${tag} a click on the row opens the recording view`);
    check((await main.locator(".recording-title").inputValue()) === "Budget meeting", `${tag} the title field holds the title`);
    check((await main.locator(".organize-line").innerText()).includes("Projects"), `${tag} the organise line names the folder`);
    check((await main.locator(".organize-line .palette-chip").innerText()) === "Urgent", `${tag} the organise line shows the label`);
    await checkedShots(main, artifacts, "recording-transcript-en", tag, ".recording-view");

    // Renaming by Enter: vorgang_update with the trimmed title and no text.
    let from = (await h.dispatched()).length;
    await main.locator(".recording-title").fill("  Budget 2027 ");
    await main.locator(".recording-title").press("Enter");
    const update = await callOf(h, "vorgang_update", from);
    check(update && update[2].title === "Budget 2027" && update[2].text === null, `${tag} Enter renames with text null: ${JSON.stringify(update)}`);
    check(await visible(main.locator(".kit-toast", { hasText: text(L, "entry.renamed") }), 5000), `${tag} the rename toasts "Renamed"`);
    // Renaming by leaving the field.
    from = (await h.dispatched()).length;
    await main.locator(".recording-title").fill("Budget 2028");
    await main.locator(".recording-meta").click();
    const blurred = await callOf(h, "vorgang_update", from);
    check(blurred && blurred[2].title === "Budget 2028", `${tag} leaving the field renames`);

    // Tabs by Ctrl+digit.
    for (const [key, want] of [["2", "entry.tab_summary"], ["3", "entry.tab_refined"], ["4", "entry.tab_anonymized"], ["1", "entry.tab_transcript"]]) {
      await main.locator(".recording-meta").click();
      await main.keyboard.press(`Control+${key}`);
      const got = await until(async () => ((await selectedTab(main)).startsWith(text(L, want)) ? true : null), 3000);
      check(got, `${tag} Ctrl+${key} selects ${text(L, want)}`);
    }

    // The player: the seeded length, the waveform from the peaks, the file seekable as a whole.
    const info = await command(h, "vorgang_audio_info", { id });
    const ready = await until(async () => {
      const s = await audioState(main);
      return s && Number.isFinite(s.duration) && s.duration > 0 ? s : null;
    }, 10000);
    check(ready && Math.abs(ready.duration - 6) <= 0.05, `${tag} duration is the seeded 6 s (${ready?.duration})`);
    check(ready && ready.seekableStart === 0 && Math.abs(ready.seekableEnd - ready.duration) < 0.05, `${tag} seekable spans the file (${ready?.seekableStart}–${ready?.seekableEnd})`);
    const bars = await main.locator(".audio-bar:not(.audio-bar-skeleton)").count();
    check(bars === info.peaks.length && bars > 0, `${tag} one waveform bar per peak (${bars} of ${info.peaks.length})`);
    const wave = await main.locator(".audio-player-wave").boundingBox();
    await main.mouse.click(wave.x + wave.width * 0.1, wave.y + wave.height / 2);
    const clicked = await until(async () => {
      const s = await audioState(main);
      return s && Math.abs(s.currentTime - 0.6) < 0.15 ? s.currentTime : null;
    }, 3000);
    check(clicked !== null, `${tag} a waveform click at 10 % seeks to 0.6 s (${(await audioState(main))?.currentTime})`);
    await main.keyboard.press("ArrowRight");
    const right = (await audioState(main)).currentTime;
    check(Math.abs(right - 5.6) < 0.2, `${tag} Right moves 5 s ahead (${right})`);
    await main.keyboard.press("ArrowLeft");
    await main.keyboard.press("ArrowLeft");
    const left = (await audioState(main)).currentTime;
    check(left === 0, `${tag} Left moves back, not below 0 (${left})`);

    // Space plays and pauses, without starting a dictation.
    from = (await h.dispatched()).length;
    await main.keyboard.press("Space");
    check(await until(async () => (await audioState(main)).paused === false, 3000), `${tag} Space plays`);
    await main.keyboard.press("Space");
    check(await until(async () => (await audioState(main)).paused === true, 3000), `${tag} Space pauses`);
    check((await calls(h, "recording_start", from)).length === 0, `${tag} Space on the player starts no dictation`);

    // A dictation that starts pauses the player; Space then stops the dictation; play pauses at once.
    await main.keyboard.press("Space");
    await until(async () => (await audioState(main)).paused === false, 3000);
    await h.emit("main", "pill-state", { state: "listening", mode: "dictation", elapsedSeconds: 1, silent: false, silenceBeep: 0 });
    check(await until(async () => (await audioState(main)).paused === true, 5000), `${tag} "listening" pauses the player`);
    from = (await h.dispatched()).length;
    await main.locator(".recording-meta").click();
    await main.keyboard.press("Space");
    check(await callOf(h, "dictation_stop", from), `${tag} Space while listening dispatches dictation_stop`);
    await main.locator(".audio-player-play").click();
    await settled(main);
    check((await audioState(main)).paused === true, `${tag} play while listening pauses at once`);
    await h.emit("main", "pill-state", { state: "idle", mode: "dictation", elapsedSeconds: 0, silent: false, silenceBeep: 0 });

    // Details: the three variants and the support lines.
    await main.locator(".recording-details .kit-disclosure-toggle").click();
    const box = main.locator(".text-variant-box");
    check((await box.innerText()).includes("Hello Anna, we need"), `${tag} "Current" shows the text`);
    await main.getByRole("radio", { name: text(L, "entry.variant_raw") }).click();
    check((await box.innerText()).includes("Hello Anna we need"), `${tag} "Raw transcript" shows the raw text`);
    await main.getByRole("radio", { name: text(L, "entry.variant_compare") }).click();
    check((await box.locator(".word-diff-added").count()) > 0 && (await box.locator(".word-diff-removed").count()) > 0, `${tag} "Compare" marks added and removed words`);
    from = (await h.dispatched()).length;
    await main.getByRole("button", { name: text(L, "details.copy_support"), exact: true }).click();
    const support = await callOf(h, "copy_text", from);
    const lines = support ? support[2].text.split("\n") : [];
    check(lines.length === 8 && lines[0].startsWith(`${text(L, "details.origin")}: `) && lines.at(-1) === `${text(L, "details.id")}: ${id}`, `${tag} "Copy for support" copies label: value lines (${JSON.stringify(lines)})`);

    // Downloads: enabled states, the written files read back, the summary's name.
    await main.getByRole("button", { name: text(L, "entry.download"), exact: true }).click();
    await until(async () => menus.shown.length > 0, 3000);
    const items = (menus.shown.at(-1) ?? []).filter((i) => i.kind !== "separator");
    const enabled = Object.fromEntries(items.map((i) => [i.text, i.enabled !== false]));
    check(enabled[text(L, "entry.download_audio")] && enabled[text(L, "entry.download_summary")], `${tag} audio and summary downloads are enabled (${JSON.stringify(enabled)})`);
    const out = tempDir();
    const title = "Budget 2028";
    const saved = async (label, file) => {
      const target = path.join(out, file);
      menus.next.push(label);
      dialogs.answers.push(target);
      from = (await h.dispatched()).length;
      await main.getByRole("button", { name: text(L, "entry.download"), exact: true }).click();
      const ok = await until(async () => existsSync(target), 10000);
      return ok ? target : null;
    };
    // The text as the transcript shows it: a paragraph per speaker, where the stored text is one line.
    const shownText = "Hello Anna, we need the budget.\n\nFine, I will call Mr. Brown.";
    const docx = await saved(text(L, "entry.download_docx"), "text.docx");
    const docxTitle = docx ? python("import docx,sys; d=docx.Document(sys.argv[1]); print(d.core_properties.title or d.paragraphs[0].text)", docx) : "";
    check(docxTitle === title, `${tag} python-docx reads the title "${docxTitle}"`);
    check(dialogs.save.at(-1)?.filters?.[0]?.name === "Word", `${tag} the Word filter is named "Word"`);
    check(await visible(main.locator(".kit-toast-action", { hasText: text(L, "entry.reveal") }), 5000), `${tag} the toast offers "${text(L, "entry.reveal")}"`);
    await reveal(h, main, L, tag, docx, true);
    const eml = await saved(text(L, "entry.download_eml"), "mail.eml");
    const readMail = "import email,sys; from email import policy; m=email.message_from_bytes(open(sys.argv[1],'rb').read(), policy=policy.default); ";
    const subject = eml ? python(`${readMail}print(m['Subject'])`, eml) : "";
    check(subject === title, `${tag} Python's email reads the subject "${subject}"`);
    const mailBody = eml ? python(`${readMail}print(m.get_body(('plain',)).get_content().replace('\\r\\n', '\\n').strip())`, eml) : "";
    check(mailBody === shownText, `${tag} the e-mail draft's text is the transcript's: ${JSON.stringify(mailBody)}`);
    await reveal(h, main, L, tag, eml, false);
    const txt = await saved(text(L, "entry.download_txt"), "plain.txt");
    check(txt && readFileSync(txt, "utf8") === shownText, `${tag} the TXT bytes are the transcript's text`);
    const summaryDoc = await saved(text(L, "entry.download_summary"), "summary.docx");
    check(summaryDoc && (dialogs.save.at(-1)?.defaultPath ?? "").endsWith(`${title} – ${text(L, "entry.tab_summary")}.docx`), `${tag} the summary's name ends "– Summary.docx": ${dialogs.save.at(-1)?.defaultPath}`);

    // Processing progress of the recognition.
    const busy = await seed(h, { title: "Busy", recordedMs: daysAgo(0) - 1000, status: "processing", category: "note" });
    await openRecording(h, main, busy);
    await h.emit("main", "vorgang-progress", { id: busy, phase: "asr", fraction: 0.5 });
    const notice = main.locator(".recording-notices");
    check(await until(async () => (await notice.innerText().catch(() => "")).includes("50 %"), 5000), `${tag} ("asr", 0.5) reads "50 %"`);
    check((await notice.locator('[role="progressbar"]').getAttribute("aria-valuenow")) === "50", `${tag} the bar stands at 50 %`);

    // A dictation without summary: no summary tab; Ctrl+2 still shows the panel; "Summarise anyway".
    const dictation = await seed(h, { title: "", recordedMs: daysAgo(0) - 2000, category: "dictation", text: "Kurzer Text.", rawText: "kurzer text" });
    await openRecording(h, main, dictation);
    check(!(await main.locator('.recording-view [role="tab"]').allInnerTexts()).some((t) => t.startsWith(text(L, "entry.tab_summary"))), `${tag} a dictation without summary has no summary tab`);
    check((await main.locator(".recording-title").inputValue()) === text(L, "library.untitled"), `${tag} an empty title reads "Untitled"`);
    from = (await h.dispatched()).length;
    await main.locator(".recording-title").click();
    await main.locator(".recording-meta").click();
    await settled(main);
    check((await calls(h, "vorgang_update", from)).length === 0, `${tag} "Untitled" left unchanged renames nothing`);
    await main.keyboard.press("Control+2");
    check(await visible(main.getByText(text(L, "entry.summary_none")), 3000), `${tag} Ctrl+2 shows the summary panel while its tab is hidden`);
    await main.keyboard.press("Control+1");
    await summaryWithoutModel(h, main, L, tag);

    // The header's length and the player's read the same clock, whatever the element measures.
    const odd = await seed(h, meeting({ title: "Odd length", recordedMs: daysAgo(0) - 2500, durationSeconds: 30.6 }), 30.4);
    await openRecording(h, main, odd);
    const header = await main.locator(".recording-meta .tabular").innerText();
    const player = main.locator(".audio-player-time");
    const total = await until(async () => {
      const shown = (await player.innerText().catch(() => "")).split("/").map((x) => x.trim());
      return shown.length === 2 && shown[1] !== "0:00" ? shown[1] : null;
    }, 10000);
    check(header === "0:31" && total === header, `${tag} the header's ${header} and the player's ${total} agree`);

    // A summary streamed while the recording processes, until "done".
    const streaming = await seed(h, meeting({ title: "Streaming", recordedMs: daysAgo(0) - 3000, status: "processing", summary: null }));
    await openRecording(h, main, streaming);
    await main.keyboard.press("Control+2");
    await h.emit("main", "vorgang-progress", { id: streaming, phase: "summary", fraction: 0 });
    await h.emit("main", "vorgang-token", { id: streaming, field: "summary", text: '{"summary": "Streamed **part**", "tasks": ["First", "Sec' });
    const live = main.locator(".summary-live");
    check(await until(async () => (await live.innerText().catch(() => "")).includes("Streamed part"), 5000), `${tag} the streamed summary shows`);
    check((await live.locator("strong").innerText().catch(() => "")) === "part", `${tag} the stream's markup is drawn`);
    check((await live.innerText()).includes("Sec"), `${tag} the cut task shows`);
    await h.emit("main", "vorgang-progress", { id: streaming, phase: "done", fraction: 1 });
    check(await until(async () => (await live.count()) === 0, 5000), `${tag} "done" ends the stream`);

    await audioNotices(h, main, L, tag);
    // A sealed folder's recording, and a confirmed delete.
    await sealedFolder(h, main, L, tag);
    const gone = await seed(h, { title: "To delete", recordedMs: daysAgo(0) - 5000 });
    await openRecording(h, main, gone);
    await main.getByRole("button", { name: text(L, "entry.delete"), exact: true }).click();
    await main.locator(".kit-confirm .kit-button-danger").click();
    check(await visible(main.locator('[data-view="library"]'), 5000), `${tag} a confirmed delete returns to the list`);
    check((await view(main).count()) === 0, `${tag} the recording view is closed`);
  } finally {
    await p.close();
    await h.stop();
  }
}

// "Show in file manager" on a saved file's toast: the file manager is asked to
// show the file; when neither it nor anything that opens the folder answers,
// a toast says so and where the file is.
async function reveal(h, main, L, tag, file, answers) {
  await h.control({ action: "file_manager", answers });
  await h.control({ action: "browser", opens: answers });
  const before = (await h.control({ action: "file_manager", answers })).length;
  await main.locator(".kit-toast-ok .kit-toast-action", { hasText: text(L, "entry.reveal") }).last().click();
  const asked = await until(async () => (await h.control({ action: "file_manager", answers })).slice(before).at(-1) ?? null, 5000);
  check(asked === pathToFileURL(realpathSync(file)).href, `${tag} "${text(L, "entry.reveal")}" asks the file manager for ${file}: ${asked}`);
  const failed = main.locator(".kit-toast-bad", { hasText: text(L, "linux.reveal_failed", { path: file }) });
  if (answers) {
    check((await failed.count()) === 0, `${tag} an answering file manager is no error`);
  } else {
    check(await visible(failed, 5000), `${tag} none answering says so, with the path: "${text(L, "linux.reveal_failed", { path: file })}"`);
    await failed.locator(".kit-toast-close").click().catch(() => {});
  }
}

// "Summarise anyway" without a language model: the toast names the catalog's
// model to load and leads to the models view, not to a "Try again" that cannot help.
async function summaryWithoutModel(h, main, L, tag) {
  const from = (await h.dispatched()).length;
  await main.getByRole("button", { name: text(L, "category.summarize_anyway"), exact: true }).click();
  check(await callOf(h, "vorgang_summarize", from), `${tag} "Summarise anyway" calls vorgang_summarize`);
  const toModels = main.locator(".kit-toast-bad .kit-toast-action", { hasText: text(L, "models2.open_models") });
  check(await visible(toModels, 10000), `${tag} the real error toasts with "${text(L, "models2.open_models")}"`);
  const named = await main.locator(".kit-toast-bad", { has: main.locator(".kit-toast-action", { hasText: text(L, "models2.open_models") }) }).innerText();
  const llms = (await command(h, "models_overview", {})).models.filter((m) => m.model.task === "llm").map((m) => m.model.name);
  const said = llms.find((name) => named.includes(text(L, "models2.needs_llm", { model: name })));
  check(said !== undefined, `${tag} it names a language model of the catalog (${JSON.stringify(llms)}): ${JSON.stringify(named)}`);
  check(!named.includes("E-MODEL-01") && !/: llm\b/.test(named), `${tag} not the bare role and code: ${JSON.stringify(named)}`);
  check((await main.locator(".kit-toast-bad .kit-toast-action", { hasText: text(L, "common.retry") }).count()) === 0, `${tag} without a "Try again" that cannot help`);
  check(await until(async () => (await main.locator(".recording-content [aria-busy='true']").count()) === 0, 5000), `${tag} the generating state ends`);
  await toModels.click();
  check(await visible(main.locator('[data-view="models"]'), 5000), `${tag} "${text(L, "models2.open_models")}" opens the models view`);
  await h.emit("main", "navigate", "library");
  await main.locator('[data-view="library"]').waitFor({ state: "visible", timeout: 10000 }).catch(() => {});
}

// A recording in a folder that gets locked while it is open: the view says
// that the folder is locked, not the app.
async function sealedFolder(h, main, L, tag) {
  const vault = (await command(h, "folder_create", { name: "Vault", parentId: null })).id;
  const secret = await seed(h, { title: "Secret", recordedMs: daysAgo(0) - 4000, folderId: vault });
  await openRecording(h, main, secret);
  await command(h, "folder_lock_set", { id: vault, password: "geheim1" });
  await command(h, "folders_lock_all");
  await h.emit("main", "vorgang-updated", { id: secret });
  const failed = main.locator(".recording-view .kit-notice");
  const folderText = text(L, "linux.error_detail.E-LOCK-01_folder");
  const failText = await until(async () => {
    const t = await failed.innerText().catch(() => "");
    return t.includes(text(L, "entry.load_failed")) && t.includes("(E-LOCK-01)") ? t : null;
  }, 5000);
  check(failText, `${tag} a sealed folder's recording shows "${text(L, "entry.load_failed")} … (E-LOCK-01)"`);
  check(failText && failText.includes(folderText), `${tag} it says the folder is locked ("${folderText}"): ${JSON.stringify(failText)}`);
  check(failText && !/Touch ID|Mac|login password|Anmeldepasswort/.test(failText), `${tag} it names no app lock: ${JSON.stringify(failText)}`);
  await main.locator(".recording-back").click().catch(() => {});
  await main.locator(".recording-view").waitFor({ state: "detached", timeout: 3000 }).catch(() => {});
}

// An imported dictation whose device recorded in QP mode, whose file had
// damaged stretches and ended early: the view says so above the player.
async function audioNotices(h, main, L, tag) {
  const id = await seed(h, {
    title: "Device memo",
    kind: "file",
    origin: "file",
    source: "memo.ds2",
    recordedMs: daysAgo(0) - 3500,
    durationSeconds: 90,
    audioNotes: {
      qpMode: true,
      damaged: [{ startSeconds: 12.4, seconds: 1.2 }, { startSeconds: 65, seconds: 0.5 }],
      endedEarlyMs: 61400,
    },
  });
  await openRecording(h, main, id);
  const notices = main.locator(".recording-notices .kit-notice");
  const want = [
    text(L, "entry.qp_mode"),
    text(L, "entry.damaged_audio", { spans: "0:12–0:14, 1:05–1:06" }),
    text(L, "entry.ended_early", { time: "1:01" }),
  ];
  const shown = await until(async () => {
    const all = await notices.allInnerTexts().catch(() => []);
    return want.every((w) => all.some((t) => t.includes(w))) ? all : null;
  }, 5000);
  check(shown, `${tag} the QP mark, the damaged stretches and the early end show: ${JSON.stringify(await notices.allInnerTexts().catch(() => []))}`);
  await main.locator(".recording-back").click().catch(() => {});
  await main.locator(".recording-view").waitFor({ state: "detached", timeout: 3000 }).catch(() => {});
}

async function german({ browser, harnessPath, artifacts }) {
  const tag = "[de]";
  const { h, p, main, menus, dialogs } = await startLibrary(browser, harnessPath, "de");
  try {
    const id = await seed(h, meeting({ title: "Besprechung zum Jahresbudget der Geschäftsführung" }), 6);
    check(await openRecording(h, main, id), `${tag} the recording view opens`);
    await checkedShots(main, artifacts, "recording-transcript-de", tag, ".recording-view");
    await main.keyboard.press("Control+2");
    await checkedShots(main, artifacts, "recording-summary-de", tag, ".recording-view");
    const summaryDoc = path.join(tempDir(), "Zusammenfassung.docx");
    menus.next.push(text("de", "entry.download_summary"));
    dialogs.answers.push(summaryDoc);
    await main.getByRole("button", { name: text("de", "entry.download"), exact: true }).click();
    const named = await until(async () => dialogs.save.at(-1)?.defaultPath ?? null, 5000);
    check(named && named.endsWith(` – ${text("de", "entry.tab_summary")}.docx`), `${tag} the summary's name ends "– Zusammenfassung.docx": ${named}`);
    check(await until(async () => existsSync(summaryDoc), 10000), `${tag} the summary is written`);
    await reveal(h, main, "de", tag, summaryDoc, false);
    await audioNotices(h, main, "de", tag);
    await sealedFolder(h, main, "de", tag);
    const dictation = await seed(h, { title: "Notiz", recordedMs: daysAgo(0) - 2000, category: "dictation", text: "Kurzer Text.", rawText: "kurzer text" });
    check(await openRecording(h, main, dictation), `${tag} a dictation without summary opens`);
    await summaryWithoutModel(h, main, "de", tag);
  } finally {
    await p.close();
    await h.stop();
  }
}

// One CTest entry per language: behaviour in English, the German texts and screenshots.
export const parts = { en: behaviour, de: german };

export async function run(ctx) {
  await Promise.all([behaviour(ctx), german(ctx)]);
}
