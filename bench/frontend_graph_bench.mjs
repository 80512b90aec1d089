// Frame times of the two graph renderers on a fixed graph of 2,000 nodes and
// 6,000 links, in headless Chromium (3D through its software WebGL, bloom on).
// Two phases of 5 s per renderer: the layout from cold, then scripted zooms,
// flights and fits. A phase that has not drawn 30 frames by then runs on until
// it has, for at most 40 s, so that a slow software renderer still gives
// figures. Fails only when a renderer throws or a phase still has fewer than
// 30 frames; the times are reported, never judged.
//
// Headless Chromium paces animation frames to 60 Hz, which would round every
// figure up to a whole number of 16.7 ms vsyncs; the browser runs with its
// frame-rate limit off, so that an interval is what a frame really costs.
//
//   node bench/frontend_graph_bench.mjs GALLERY_DIR [OUT_JSON] [--check]
//
// --check (the test run): each phase ends as soon as it has drawn 10 frames;
// the figures then say nothing and only the faults count. The layout from cold
// draws only until it has settled, which a loaded machine reaches in fewer,
// slower frames: there it must draw at all, the camera phase its 10 frames.

import { existsSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { launchChromium } from "../tests/ui/e2e/driver.mjs";

const args = process.argv.slice(2).filter((a) => a !== "--check");
const checkOnly = process.argv.includes("--check");
const galleryDir = path.resolve(args[0] ?? "");
const outFile = args[1] ?? "graph-bench.json";
const ORIGIN = "http://graph-bench.test";
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
const PHASE_MS = checkOnly ? 0 : 5000;
const MIN_FRAMES = checkOnly ? 10 : 30;
const MIN_LAYOUT_FRAMES = checkOnly ? 1 : MIN_FRAMES;
const MAX_PHASE_MS = 40000;

if (!existsSync(path.join(galleryDir, "graph.html"))) {
  console.error(`no graph page in ${galleryDir}`);
  process.exit(2);
}

const quantile = (sorted, q) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : NaN);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// As the browser checks start it, so without the thread priority Chromium takes as root.
const browser = await launchChromium(["--disable-frame-rate-limit"]);
console.log("frame-rate limit off: each interval is the frame's own cost, not a multiple of 16.7 ms");
const results = [];
const faults = [];
try {
  for (const renderer of ["2d", "3d"]) {
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    await context.route(`${ORIGIN}/**`, (route) => {
      const url = new URL(route.request().url());
      const file = path.join(galleryDir, url.pathname);
      if (!file.startsWith(galleryDir) || !existsSync(file)) return route.fulfill({ status: 404, body: "" });
      return route.fulfill({ status: 200, contentType: TYPES[path.extname(file)] ?? "application/octet-stream", body: readFileSync(file) });
    });
    const page = await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    await page.goto(`${ORIGIN}/graph.html?renderer=${renderer}&nodes=2000&links=6000`);
    await page.waitForFunction(() => window.graphBench && document.querySelector("canvas"), null, { timeout: 30000 });
    const take = () => page.evaluate(() => [window.graphBench.takeFrames(), window.graphBench.takeCalls()]);
    await take();

    // Layout from cold.
    const layout = [];
    const layoutCalls = [];
    const layoutStart = Date.now();
    do {
      await sleep(Date.now() - layoutStart < PHASE_MS ? PHASE_MS : 500);
      const [frames, calls] = await take();
      layout.push(...frames);
      layoutCalls.push(...calls);
    } while (layout.length < MIN_LAYOUT_FRAMES && Date.now() - layoutStart < MAX_PHASE_MS);

    // Scripted camera work.
    await page.evaluate(async ([ms, most, least]) => {
      const b = window.graphBench;
      const start = performance.now();
      let i = 0;
      let frames = 0;
      const count = () => {
        frames++;
        if (performance.now() - start < most) requestAnimationFrame(count);
      };
      requestAnimationFrame(count);
      while (performance.now() - start < ms || (frames < least && performance.now() - start < most)) {
        const step = i % 4;
        if (step === 0) b.zoomBy(1.35);
        else if (step === 1) b.flyTo(b.nodeIds[(i * 37) % b.nodeIds.length]);
        else if (step === 2) b.zoomBy(1 / 1.35);
        else b.fit();
        i++;
        await new Promise((r) => setTimeout(r, 400));
      }
    }, [PHASE_MS, MAX_PHASE_MS, MIN_FRAMES + 1]);
    const [camera, cameraCalls] = await take();
    const thrown = [...pageErrors, ...(await page.evaluate(() => window.graphBench.takeErrors()))];
    if (thrown.length) faults.push(`${renderer}: ${thrown.join("; ")}`);

    for (const [phase, frames, calls] of [["layout", layout, layoutCalls], ["camera", camera, cameraCalls]]) {
      const sorted = [...frames].sort((a, b) => a - b);
      // Draw calls per frame: WebGL draws in 3D, canvas fills and strokes in 2D.
      const drawCalls = quantile([...calls].sort((a, b) => a - b), 0.5);
      const row = { renderer, phase, frames: frames.length, p50: quantile(sorted, 0.5), p95: quantile(sorted, 0.95), drawCalls };
      results.push(row);
      console.log(`${renderer} ${phase}: ${row.frames} frames, p50 ${row.p50.toFixed(1)} ms, p95 ${row.p95.toFixed(1)} ms, ${drawCalls} draw calls`);
      const least = phase === "layout" ? MIN_LAYOUT_FRAMES : MIN_FRAMES;
      if (row.frames < least) faults.push(`${renderer} ${phase}: only ${row.frames} frames`);
    }
    await context.close();
  }
} finally {
  await browser.close();
}
writeFileSync(outFile, JSON.stringify({ target: "p50 < 33 ms", pacing: "frame-rate limit off", results }, null, 2));
for (const r of results) if (!(r.p50 < 33)) console.log(`note: ${r.renderer} ${r.phase} p50 ${r.p50.toFixed(1)} ms misses the 33 ms target`);
console.log(`figures in ${outFile}`);
if (faults.length) {
  for (const f of faults) console.error(`FAIL ${f}`);
  process.exit(1);
}
