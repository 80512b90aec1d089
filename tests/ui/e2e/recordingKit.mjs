// Shared by the recording, transcript, summary and anonymisation suites: a
// library harness with recordings seeded through the store, opened in the
// recording view the way a click on their row opens them.

import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { until, visible } from "./driver.mjs";
import { calls, daysAgo, reload, rowOf } from "./libraryKit.mjs";

export const view = (main) => main.locator('[data-view="recording"]');

// Opens a seeded recording from its library row; true once the view shows its title field.
export async function openRecording(h, main, id) {
  if ((await view(main).count()) > 0) await main.locator(".recording-back").click();
  await reload(h);
  const row = rowOf(main, id);
  if (!(await visible(row, 10000))) return false;
  await row.locator(".recording-row-main").click();
  return visible(main.locator(".recording-title"), 10000);
}

// A meeting of two speakers with a summary, two rewritten versions and the given extra fields.
export function meeting(extra = {}) {
  return {
    title: "Budget meeting",
    recordedMs: daysAgo(0),
    category: "meeting",
    durationSeconds: 6,
    rawText: "Hello Anna we need the budget. Fine I will call Mr. Brown.",
    text: "Hello Anna, we need the budget. Fine, I will call Mr. Brown.",
    segments: [
      { start: 0, end: 3, text: "Hello Anna, we need the budget.", words: [0, 0.5, 1, 1.5, 2, 2.5], speaker: 0 },
      { start: 3, end: 6, text: "Fine, I will call Mr. Brown.", words: [3, 3.5, 4, 4.5, 5, 5.5], speaker: 1 },
    ],
    summary: {
      title: "Budget",
      summary: "The team talks about the **budget**.",
      tasks: ["Call Mr. Brown"],
      deadlines: [],
      openPoints: ["Who pays?"],
      participants: [],
      decisions: [],
    },
    refined: [
      { format: "email", text: "Dear team,\n\nthe budget.", createdMs: daysAgo(0), aiGenerated: true, templateName: "Email" },
      { format: "bullets", text: "- budget\n- Brown", createdMs: daysAgo(0), aiGenerated: true, templateName: "Bullet points" },
    ],
    ...extra,
  };
}

export const tempDir = () => mkdtempSync(path.join(tmpdir(), "dovar-e2e-out-"));

// Python from Debian, for the checks that read a written file.
export function python(code, ...args) {
  return execFileSync("/usr/bin/python3", ["-c", code, ...args], { encoding: "utf8" }).trim();
}

// The first call of `name` since `from`, within `ms`.
export async function callOf(h, name, from = 0, ms = 5000) {
  return until(async () => (await calls(h, name, from))[0] ?? null, ms);
}
