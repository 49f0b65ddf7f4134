// The script view with a script of 10,000 lines: the longest main-thread task of the page while
// the script opens and while its list is scrolled from top to bottom and back, from the browser's
// Long Tasks API (tasks over 50 ms), and the number of rows the list draws.
//
//   ORVANE_BIN=<path to orvane> node bench/script_view.mjs

import { createRequire } from "node:module";
import { startApp } from "../e2e/support/app.mjs";

const { chromium } = createRequire(new URL("../e2e/package.json", import.meta.url))("@playwright/test");
const LINES = 10000;

const app = startApp();
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking"],
});
try {
  const launch = await app.ready;
  const page = await browser.newPage();
  await page.goto(launch.url);
  await page.getByTestId("app-frame").waitFor({ timeout: 30000 });
  const { projectId, createMs, getMs } = await page.evaluate(async (n) => {
    const p = await window.orvane.CreateProject("Long", "");
    const text = Array.from({ length: n }, (_, i) => `${["Anna", "Ben", "Narrator"][i % 3]}: line ${i + 1} of the long script.`).join("\n");
    let t = performance.now();
    const s = await window.orvane.CreateScript(p.id, "Long", text, "");
    const createMs = performance.now() - t;
    t = performance.now();
    await window.orvane.GetScript(s.id);
    return { projectId: p.id, createMs, getMs: performance.now() - t };
  }, LINES);
  await page.goto(new URL(`/projects/${projectId}/script`, launch.origin).href);
  await page.getByLabel("Open script").waitFor();
  await page.evaluate(() => {
    window.__long = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__long.push(e.duration);
    }).observe({ type: "longtask", buffered: false });
  });
  const t0 = Date.now();
  await page.getByLabel("Open script").selectOption({ label: `Long (${LINES} lines)` });
  const grid = page.getByRole("grid", { name: "Script lines" });
  await grid.waitFor();
  const openMs = Date.now() - t0;
  const rows = await grid.getByRole("row").count();
  for (let i = 0; i <= 40; i++) await grid.evaluate((el, f) => (el.scrollTop = f * el.scrollHeight), i / 40);
  for (let i = 40; i >= 0; i--) await grid.evaluate((el, f) => (el.scrollTop = f * el.scrollHeight), i / 40);
  await page.waitForTimeout(300);
  const long = await page.evaluate(() => window.__long);
  console.log(JSON.stringify({ lines: LINES, create_script_ms: Math.round(createMs), get_script_ms: Math.round(getMs), open_ms: openMs, rows_drawn: rows, long_tasks: long.length, longest_task_ms: Math.max(0, ...long).toFixed(1) }));
} finally {
  await browser.close();
  await app.stop();
}
