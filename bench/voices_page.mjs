// The Voices page with 500 voices of the library, created through the bridge: the longest task on
// the renderer's main thread while the page opens from the sidebar, while a search is typed, while
// the mode filter changes, while the list is scrolled from top to bottom and back, and while voices
// are chosen one after another; from a Chromium performance trace recorded by Playwright.
//
//   bash bench/voices_page.sh <path to orvane>
//
// Each figure is the wall time of the longest task (and its thread CPU time, what the page costs
// whatever else the machine runs). A 60 Hz display misses a frame for every task over 16 ms.

import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";
import { makeWav, startApp } from "../e2e/support/app.mjs";

const { chromium } = createRequire(new URL("../e2e/package.json", import.meta.url))("@playwright/test");
const VOICES = Number(process.env.BENCH_VOICES || 500);

// Main-thread tasks of the page's renderer between the phase's two time stamps, in milliseconds.
function tasks(trace, name, field) {
  const events = trace.traceEvents ?? trace;
  const stamp = (m) => events.find((e) => e.name === "TimeStamp" && e.args?.data?.message === m)?.ts;
  const from = stamp(`${name}:start`);
  const to = stamp(`${name}:end`);
  if (from === undefined || to === undefined) return [];
  const main = new Set();
  for (const e of events) if (e.name === "thread_name" && e.args?.name === "CrRendererMain") main.add(`${e.pid}:${e.tid}`);
  return events
    .filter((e) => e.ph === "X" && e.name === "ThreadControllerImpl::RunTask" && main.has(`${e.pid}:${e.tid}`) && e.ts >= from && e.ts <= to)
    .map((e) => (e[field] ?? 0) / 1000);
}

const app = startApp();
const dir = mkdtempSync(join(tmpdir(), "orvane-bench-voices-"));
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking"],
});
try {
  const launch = await app.ready;
  const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
  await page.goto(launch.url);
  await page.getByTestId("app-frame").waitFor({ timeout: 30000 });
  const wav = makeWav(dir, "reference.wav", 4, { rate: 24000, channels: 1 });
  // A mix like a real library: mostly designed and preset voices, a tenth cloned from a recording,
  // most with tags and a note.
  const createMs = await page.evaluate(
    async ({ n, wav }) => {
      const o = window.orvane;
      const p = await o.CreateProject("Bench", "");
      const rec = await o.UploadAudio(p.id, wav);
      const speakers = ["Serena", "Ryan", "Aiden", "Vivian", "Dylan"];
      const tags = ["narrator", "warm", "old", "young", "radio", "calm", "villain", "child", "deep", "bright"];
      const t0 = performance.now();
      for (let i = 0; i < n; i++) {
        const name = `Voice ${String(i + 1).padStart(3, "0")} ${tags[i % tags.length]}`;
        const common = { name, language: ["en", "de", "fr", "es"][i % 4], tags: [tags[i % 10], tags[(i * 7) % 10]], note: i % 3 ? "" : `Used in chapter ${i}` };
        if (i % 10 === 0) await o.CreateVoice({ ...common, mode: "clone", reference_audio_ids: [rec.id], ref_text: "A sentence read for the reference." });
        else if (i % 2) await o.CreateVoice({ ...common, mode: "design", description: `Speaker ${i}: a ${tags[i % 10]} voice.\nPitch: medium\nSpeed: relaxed` });
        else await o.CreateVoice({ ...common, mode: "custom", speaker: speakers[i % speakers.length], instruction: i % 4 ? "" : "softly" });
      }
      return performance.now() - t0;
    },
    { n: VOICES, wav },
  );
  // The page's chunk is fetched once before measuring, as it is after the first visit.
  await page.goto(new URL("/voices", launch.origin).href);
  await page.getByRole("listbox", { name: "Voices" }).waitFor();
  await page.goto(new URL("/", launch.origin).href);
  await page.getByTestId("app-frame").waitFor();

  const phases = [];
  const phase = async (name, work) => {
    await page.evaluate((n) => console.timeStamp(`${n}:start`), name);
    const t0 = Date.now();
    await work();
    const ms = Date.now() - t0;
    await page.evaluate((n) => console.timeStamp(`${n}:end`), name);
    phases.push({ name, ms });
  };

  await browser.startTracing(page, { categories: ["devtools.timeline", "toplevel", "disabled-by-default-devtools.timeline"] });
  const list = page.getByRole("listbox", { name: "Voices" });
  await phase("open", async () => {
    await page.getByRole("link", { name: "Voices" }).click();
    await page.getByRole("radio", { name: `All ${VOICES}` }).waitFor();
    await list.waitFor();
  });
  await phase("search", async () => {
    await page.getByRole("textbox", { name: "Search voices" }).pressSequentially("narrator", { delay: 30 });
    await page.waitForTimeout(200);
    await page.getByRole("textbox", { name: "Search voices" }).fill("");
    await page.waitForTimeout(200);
  });
  await phase("filter", async () => {
    for (const m of ["Clone", "Design", "Preset", "All"]) {
      await page.getByRole("radio", { name: new RegExp(`^${m}`) }).click();
      await page.waitForTimeout(100);
    }
  });
  await phase("scroll", async () => {
    for (let i = 0; i <= 40; i++) await list.evaluate((el, f) => (el.scrollTop = f * el.scrollHeight), i / 40);
    for (let i = 40; i >= 0; i--) await list.evaluate((el, f) => (el.scrollTop = f * el.scrollHeight), i / 40);
  });
  await phase("select", async () => {
    await list.focus();
    await list.getByRole("option").first().click();
    for (let i = 0; i < 20; i++) await page.keyboard.press("ArrowDown");
    await page.getByTestId("voice-details").waitFor();
  });
  const trace = JSON.parse((await browser.stopTracing()).toString());
  if (process.env.DUMP_TRACE) (await import("node:fs")).writeFileSync(process.env.DUMP_TRACE, JSON.stringify(trace));
  const rows = await list.getByRole("option").count();

  const report = {
    voices: VOICES,
    create_voices_ms: Math.round(createMs),
    rows_drawn: rows,
    phases: phases.map((p) => {
      const wall = tasks(trace, p.name, "dur");
      const cpu = tasks(trace, p.name, "tdur");
      return { name: p.name, ms: p.ms, tasks: wall.length, longest_task_ms: +Math.max(0, ...wall).toFixed(1), longest_task_cpu_ms: +Math.max(0, ...cpu).toFixed(1), tasks_over_16ms: wall.filter((x) => x > 16).length };
    }),
  };
  report.longest_task_ms = Math.max(...report.phases.map((p) => p.longest_task_ms));
  report.longest_task_cpu_ms = Math.max(...report.phases.map((p) => p.longest_task_cpu_ms));
  report.load_average = readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
  console.log(JSON.stringify(report, null, 2));
} finally {
  await browser.close();
  await app.stop();
  rmSync(dir, { recursive: true, force: true });
}
