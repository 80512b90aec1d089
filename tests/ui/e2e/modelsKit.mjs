// Shared by the overview, onboarding and models suites: a test catalog that
// the harness serves throttled on 127.0.0.1, and waiting for readiness.

import { until } from "./driver.mjs";

export const FIXTURE_MODELS = [
  { id: "e2e-asr", name: "Test Recogniser", task: "asr", default: true, quality: 2, reference: { rtf: 0.02 }, sizeBytes: 393216, license: "MIT", attribution: "Fixture recogniser by Test Lab" },
  { id: "e2e-vad", name: "Test Voice Activity", task: "vad", default: true, sizeBytes: 65536, license: "MIT", attribution: "Fixture VAD by Test Lab" },
  { id: "e2e-llm", name: "Test Writer", task: "llm", default: true, roles: ["llm-fast"], quality: 1, reference: { prefillTps: 400, decodeTps: 40 }, sizeBytes: 524288, license: "Apache-2.0", attribution: "Tiny GGUF by Test Lab" },
];

export async function publishFixtures(h, models = FIXTURE_MODELS) {
  const answer = await h.control({ action: "publish_catalog", models });
  if (!Array.isArray(answer) || answer.length !== models.length) throw new Error(`publish_catalog: ${JSON.stringify(answer)}`);
  return answer;
}

export async function startupCheck(h) {
  const r = await h.invoke("main", "startup_check", {});
  return r.ok ? r.value : null;
}

// Installs the given models through the real command and waits until recognition is ready.
// A loaded machine serves the throttled downloads slowly over TLS.
export async function installReady(h, ids = ["e2e-asr", "e2e-vad"], ms = 90000) {
  for (const id of ids) {
    const r = await h.invoke("main", "model_install", { id });
    if (!r.ok) throw new Error(`model_install ${id}: ${JSON.stringify(r.error)}`);
  }
  return until(async () => (await startupCheck(h))?.localReady === true, ms, 250);
}
