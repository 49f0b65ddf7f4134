// The Books page with a book of 300 chapters and 1,000,000 characters: the longest main-thread
// task while the page opens the book and while its chapter list is scrolled from top to bottom
// and back, from the browser's Long Tasks API (tasks over 50 ms), and the rows the list draws.
//
//   ORVANE_BIN=<path to orvane> node bench/book_view.mjs

import { createRequire } from "node:module";
import { startApp } from "../e2e/support/app.mjs";

const { chromium } = createRequire(new URL("../e2e/package.json", import.meta.url))("@playwright/test");
const CHAPTERS = 300;
const CHARS = 1000000;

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
  const { projectId, createMs, getMs } = await page.evaluate(
    async ([chapters, chars]) => {
      const p = await window.orvane.CreateProject("Long book", "");
      const sentence = "The tide came in over the salt flats, and the gulls went quiet. ";
      const per = Math.floor(chars / chapters);
      const body = sentence.repeat(Math.ceil(per / sentence.length)).slice(0, per);
      const text = Array.from({ length: chapters }, (_, i) => `Chapter ${i + 1}\n\n${body}`).join("\n\n");
      let t = performance.now();
      const b = await window.orvane.call("CreateBook", p.id, "Long book", text);
      const createMs = performance.now() - t;
      t = performance.now();
      await window.orvane.call("GetBook", b.id);
      return { projectId: p.id, createMs, getMs: performance.now() - t };
    },
    [CHAPTERS, CHARS],
  );
  const t0 = Date.now();
  await page.goto(new URL(`/projects/${projectId}/books`, launch.origin).href);
  // Buffered: the tasks of the page's own start are counted too.
  await page.evaluate(() => {
    window.__long = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__long.push(e.duration);
    }).observe({ type: "longtask", buffered: true });
  });
  const list = page.getByRole("listbox", { name: "Chapters" });
  await list.getByRole("option").first().waitFor({ timeout: 30000 });
  const openMs = Date.now() - t0;
  const rows = await list.getByRole("option").count();
  for (let i = 0; i <= 40; i++) await list.evaluate((el, f) => (el.scrollTop = f * el.scrollHeight), i / 40);
  for (let i = 40; i >= 0; i--) await list.evaluate((el, f) => (el.scrollTop = f * el.scrollHeight), i / 40);
  // One chapter opened in the editor, with its chunks and matches drawn.
  await list.getByRole("option").first().click();
  await page.getByLabel("Chapter as spoken").waitFor();
  await page.waitForTimeout(300);
  const long = await page.evaluate(() => window.__long);
  console.log(
    JSON.stringify({
      chapters: CHAPTERS,
      characters: CHARS,
      create_book_ms: Math.round(createMs),
      get_book_ms: Math.round(getMs),
      open_ms: openMs,
      rows_drawn: rows,
      long_tasks: long.length,
      longest_task_ms: Number(Math.max(0, ...long).toFixed(1)),
    }),
  );
} finally {
  await browser.close();
  await app.stop();
}
