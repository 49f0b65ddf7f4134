// Frame times of the storyline editor with 20 tracks of clips while a clip is dragged across the
// lanes and while the storyline plays, from a Chromium performance trace recorded by Playwright,
// and the memory of the page's renderer process with that storyline loaded.
//
//   bash bench/storyline_frames.sh <path to orvane>
//
// A frame counts as long when one task on the renderer's main thread runs over 16 ms; a frame is
// missed when two animation frames lie more than 25 ms apart in the page itself. The same page left
// idle for as long is the anchor: on a loaded machine it misses frames too.

import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";
import { makeWav, startApp } from "../e2e/support/app.mjs";

// Playwright comes from the browser tests' own modules.
const { chromium } = createRequire(new URL("../e2e/package.json", import.meta.url))("@playwright/test");

const TRACKS = 20;
const CLIPS_PER_TRACK = 3;

function summary(values) {
  const v = [...values].sort((a, b) => a - b);
  const at = (q) => v[Math.min(v.length - 1, Math.floor(q * v.length))] ?? 0;
  return {
    count: v.length,
    median: +at(0.5).toFixed(2),
    p95: +at(0.95).toFixed(2),
    max: +(v.at(-1) ?? 0).toFixed(2),
    over16: v.filter((x) => x > 16).length,
    // an interval this long means at least one display refresh went by without a frame
    over25: v.filter((x) => x > 25).length,
  };
}

// Main-thread tasks of the page's renderer between the phase's two time stamps, in milliseconds:
// wall time, or the thread's own CPU time (what the page costs, whatever else the machine runs).
function longTasks(trace, name, field = "dur") {
  const events = trace.traceEvents ?? trace;
  const stamp = (m) => events.find((e) => e.name === "TimeStamp" && e.args?.data?.message === m)?.ts;
  const fromUs = stamp(`${name}:start`);
  const toUs = stamp(`${name}:end`);
  if (fromUs === undefined || toUs === undefined) return [];
  const main = new Set();
  for (const e of events) if (e.name === "thread_name" && e.args?.name === "CrRendererMain") main.add(`${e.pid}:${e.tid}`);
  return events
    .filter((e) => e.ph === "X" && e.name === "ThreadControllerImpl::RunTask" && main.has(`${e.pid}:${e.tid}`) && e.ts >= fromUs && e.ts <= toUs)
    .map((e) => (e[field] ?? 0) / 1000);
}

// Animation-frame intervals measured in the page between start() and stop().
const rafProbe = () => {
  const w = window;
  w.__frames = [];
  let last = 0;
  let on = true;
  const tick = (t) => {
    if (last) w.__frames.push(t - last);
    last = t;
    if (on) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  w.__stopFrames = () => (on = false);
};

async function phase(page, name, work) {
  await page.evaluate(rafProbe);
  await page.evaluate((n) => console.timeStamp(`${n}:start`), name);
  await work();
  await page.evaluate((n) => console.timeStamp(`${n}:end`), name);
  const frames = await page.evaluate(() => (window.__stopFrames(), window.__frames));
  // Intervals of one refresh (16.7 ms at 60 Hz) are on time: only "over25" counts for them.
  const { over16, ...onTime } = summary(frames);
  return { name, frames: onTime };
}

function pssKiB(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8").match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : null;
  } catch {
    return null;
  }
}

const app = startApp();
const dir = mkdtempSync(join(tmpdir(), "orvane-bench-story-"));
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--autoplay-policy=no-user-gesture-required"],
});
try {
  const launch = await app.ready;
  const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
  await page.goto(launch.url);
  await page.getByTestId("app-frame").waitFor({ timeout: 30000 });
  const wavs = [makeWav(dir, "a.wav", 4), makeWav(dir, "b.wav", 6), makeWav(dir, "c.wav", 3)];
  const seeded = await page.evaluate(
    async ({ wavs, tracks, perTrack }) => {
      const o = window.orvane;
      const p = await o.CreateProject("Bench", "");
      const audio = [];
      for (const w of wavs) audio.push(await o.UploadAudio(p.id, w));
      const s = await o.CreateStoryline(p.id, "Twenty tracks");
      const trackIds = [s.tracks[0].id];
      while (trackIds.length < tracks) trackIds.push((await o.CreateStorylineTrack(s.id)).id);
      let first = null;
      for (const [i, t] of trackIds.entries()) {
        for (let k = 0; k < perTrack; k++) {
          const a = audio[(i + k) % audio.length];
          const c = await o.AddStorylineClip(t, a.id, null, k * 8 + (i % 4), a.duration);
          first ??= c.id;
        }
      }
      return { projectId: p.id, clipId: first };
    },
    { wavs, tracks: TRACKS, perTrack: CLIPS_PER_TRACK },
  );
  await page.goto(new URL(`/projects/${seeded.projectId}/storyline`, launch.origin).href);
  await page.getByRole("button", { name: "Select Storyline" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Twenty tracks" }).click();
  await page.getByTestId("lane").nth(TRACKS - 1).waitFor();
  await page.waitForTimeout(3000); // waveforms decoded and drawn

  await browser.startTracing(page, { categories: ["devtools.timeline", "toplevel", "disabled-by-default-devtools.timeline.frame"] });
  const idle = await phase(page, "idle", () => page.waitForTimeout(5000));
  const drag = await phase(page, "drag", async () => {
    const clip = page.locator(`[data-clip-id="${seeded.clipId}"]`);
    const box = await clip.boundingBox();
    await page.mouse.move(box.x + 10, box.y + 20);
    await page.mouse.down();
    // two sweeps across the lanes, down and back up, 240 pointer moves in all
    for (let i = 0; i <= 120; i++) await page.mouse.move(box.x + 10 + i * 6, box.y + 20 + (i * 72 * (TRACKS - 1)) / 120);
    for (let i = 120; i >= 0; i--) await page.mouse.move(box.x + 10 + i * 6, box.y + 20 + (i * 72 * (TRACKS - 1)) / 120);
    await page.mouse.up();
  });
  const play = await phase(page, "play", async () => {
    await page.getByRole("button", { name: "Play" }).click();
    await page.waitForTimeout(5000);
    await page.getByRole("button", { name: "Pause" }).click();
  });
  const trace = JSON.parse((await browser.stopTracing()).toString());
  if (process.env.DUMP_TRACE) (await import("node:fs")).writeFileSync(process.env.DUMP_TRACE, JSON.stringify(trace));

  const cdp = await browser.newBrowserCDPSession();
  const { processInfo } = await cdp.send("SystemInfo.getProcessInfo");
  const heap = await (await page.context().newCDPSession(page)).send("Runtime.getHeapUsage");
  const renderers = processInfo.filter((p) => p.type === "renderer").map((p) => ({ pid: p.id, pssKiB: pssKiB(p.id) }));

  const report = {
    tracks: TRACKS,
    clips: TRACKS * CLIPS_PER_TRACK,
    phases: [idle, drag, play].map((p) => ({ name: p.name, animationFrameIntervalsMs: p.frames, mainThreadTasksMs: summary(longTasks(trace, p.name)), mainThreadTaskCpuMs: summary(longTasks(trace, p.name, "tdur")) })),
    jsHeapUsedMiB: +(heap.usedSize / 1048576).toFixed(1),
    renderers,
  };
  report.loadAverage = readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
  console.log(JSON.stringify(report, null, 2));
} finally {
  await browser.close();
  await app.stop();
  rmSync(dir, { recursive: true, force: true });
}
