// Typing into the voice design view holding a 100,000-character text: the longest task on the
// renderer's main thread while keys are pressed (target: under 16 ms), and each keystroke's time
// from the key event to the next frame. Anchors: the same view with an empty text area, and a bare
// page holding nothing but a text area with the same 100,000 characters (what the browser itself
// costs).
//
//   bash bench/long_text_typing.sh <path to orvane>

import { createRequire } from "node:module";
import { startApp } from "../e2e/support/app.mjs";

const { chromium } = createRequire(new URL("../e2e/package.json", import.meta.url))("@playwright/test");

const KEYS = 60;

function longTasks(trace, name) {
  const events = trace.traceEvents ?? trace;
  const stamp = (m) => events.find((e) => e.name === "TimeStamp" && e.args?.data?.message === m)?.ts;
  const from = stamp(`${name}:start`);
  const to = stamp(`${name}:end`);
  const main = new Set();
  for (const e of events) if (e.name === "thread_name" && e.args?.name === "CrRendererMain") main.add(`${e.pid}:${e.tid}`);
  return events
    .filter((e) => e.ph === "X" && e.name === "ThreadControllerImpl::RunTask" && main.has(`${e.pid}:${e.tid}`) && e.ts >= from && e.ts <= to)
    .map((e) => e.dur / 1000);
}

const stats = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return { median: +(s[Math.floor(s.length / 2)] ?? 0).toFixed(2), max: +(s.at(-1) ?? 0).toFixed(2), over16: s.filter((x) => x > 16).length };
};

// Types KEYS letters at the end of the text and measures key event to next frame in the page.
async function typeAndMeasure(page, name) {
  const area = page.getByRole("textbox", { name: "Text" });
  await area.evaluate((el) => {
    el.focus();
    el.setSelectionRange(el.value.length, el.value.length);
    window.__latency = [];
    el.addEventListener("keydown", () => {
      const t0 = performance.now();
      requestAnimationFrame(() => requestAnimationFrame(() => window.__latency.push(performance.now() - t0)));
    });
  });
  await page.evaluate((n) => console.timeStamp(`${n}:start`), name);
  for (let i = 0; i < KEYS; i++) await page.keyboard.type("abcdefghij "[i % 11], { delay: 30 });
  await page.waitForTimeout(300);
  await page.evaluate((n) => console.timeStamp(`${n}:end`), name);
  return page.evaluate(() => window.__latency);
}

const app = startApp();
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking"],
});
try {
  const launch = await app.ready;
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  await page.goto(launch.url);
  await page.getByTestId("app-frame").waitFor({ timeout: 30000 });
  const project = await page.evaluate(() => window.orvane.CreateProject("Typing", ""));
  await page.goto(new URL(`/projects/${project.id}/generation`, launch.origin).href);
  const area = page.getByRole("textbox", { name: "Text" });
  await area.waitFor();

  await browser.startTracing(page, { categories: ["devtools.timeline", "toplevel"] });
  const emptyLatency = await typeAndMeasure(page, "empty");
  const sentence = "It is easy to tell the depth of a well, and the sheet was glued to the dark blue background. ";
  await area.fill(sentence.repeat(Math.ceil(100000 / sentence.length)).slice(0, 100000 - KEYS));
  await page.getByLabel("Text statistics").getByText(/^99,940 characters/).waitFor({ timeout: 30000 });
  const longLatency = await typeAndMeasure(page, "long");
  const trace = JSON.parse((await browser.stopTracing()).toString());
  const statsText = await page.getByLabel("Text statistics").textContent();

  const bare = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  await bare.setContent('<textarea aria-label="Text" spellcheck="false" style="width:900px;height:220px"></textarea>');
  await bare.getByRole("textbox", { name: "Text" }).fill(sentence.repeat(Math.ceil(100000 / sentence.length)).slice(0, 100000 - KEYS));
  await browser.startTracing(bare, { categories: ["devtools.timeline", "toplevel"] });
  const bareLatency = await typeAndMeasure(bare, "bare");
  const bareTrace = JSON.parse((await browser.stopTracing()).toString());

  const out = {
    empty: { tasks: stats(longTasks(trace, "empty")), keyToFrame: stats(emptyLatency) },
    long: { tasks: stats(longTasks(trace, "long")), keyToFrame: stats(longLatency) },
    bareTextArea: { tasks: stats(longTasks(bareTrace, "bare")), keyToFrame: stats(bareLatency) },
    statsShown: statsText,
  };
  console.log(JSON.stringify(out, null, 2));
} finally {
  await browser.close();
  await app.stop();
}
