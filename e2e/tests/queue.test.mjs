import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "../support/fixtures.mjs";

// The qwen plugin installed over an installed runtime, so that the application runs jobs; its
// service is the test's stand-in, reached through ORVANE_QWEN_URL.
const ttsState = { plugins: { qwen: { installed: true, enabled: true } }, runtime: true };

// Sends an event on the application's real event stream (a hook bound only for browser tests).
const emit = (page, channel, payload) => page.evaluate(([c, p]) => window.orvane.call("TestEmitEvent", c, p), [channel, payload]);
const job = (page, type, id, fields = {}) => emit(page, "job_event", { type, job_id: id, ...fields });

function tab(page, name) {
  return page.getByRole("tab", { name: new RegExp(`^${name}`) });
}

async function openQueue(openApp, page) {
  await openApp();
  await page.goto(new URL("/queue", page.url()).href);
  await expect(page.getByRole("heading", { name: "Task Queue" })).toBeVisible();
  await page.waitForFunction(() => window.orvane.eventsConnected());
}

test.describe("task queue", () => {
  test("a job's events move its card from Queued to Running to Completed, with live details", async ({ openApp, page }) => {
    await openQueue(openApp, page);
    await expect(tab(page, "Running")).toHaveAttribute("aria-selected", "true");
    await expect(page.getByText("No running jobs")).toBeVisible();

    await job(page, "job_log", "job-1", { message: "Job created and queued" });
    await job(page, "job_created", "job-1", { status: "queued", message: "Job queued" });
    await job(page, "job_created", "job-1", { status: "queued", message: "Job queued" });
    await expect(tab(page, "Queued")).toHaveText("Queued1");
    await tab(page, "Queued").click();
    const card = page.locator('[data-job-id="job-1"]');
    await expect(card).toHaveCount(1);
    await expect(card.getByRole("button", { name: "unknown" })).toBeVisible();
    await card.click();
    const details = page.getByTestId("job-log");
    await expect(page.getByText("Select a task to view details")).toBeHidden();

    await job(page, "job_started", "job-1", { status: "running", message: "Worker 1 started job" });
    await job(page, "job_log", "job-1", { message: "Waiting for GPU lock" });
    await job(page, "job_progress", "job-1", { status: "running", progress: 40, message: "Generating speech" });
    await expect(tab(page, "Running")).toHaveText("Running1");
    await expect(page.getByText("No queued jobs")).toBeVisible();
    await tab(page, "Running").click();
    await expect(card.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "40");
    await expect(card.getByText("Generating speech")).toBeVisible();
    await expect(page.getByTestId("details-progress")).toHaveText("40% · Generating speech");
    await expect(details).toContainText("Waiting for GPU lock");

    await job(page, "job_completed", "job-1", { status: "completed", progress: 100, message: "Job completed" });
    await expect(page.getByText("Task completed successfully")).toBeVisible();
    await expect(page.getByText("No running jobs")).toBeVisible();
    await tab(page, "Completed").click();
    await expect(card.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "100");
    await expect(card.getByRole("button", { name: "Cancel job" })).toHaveCount(0);

    // a job that ends cancelled is in no tab
    await job(page, "job_created", "job-2", { status: "queued" });
    await job(page, "job_started", "job-2", { status: "running" });
    await job(page, "job_cancelled", "job-2", { status: "cancelled", message: "Job cancelled" });
    await expect(page.locator('[data-job-id="job-2"]')).toHaveCount(0);
    for (const name of ["Running", "Queued", "Failed"]) await expect(tab(page, name)).toHaveText(name);
  });

  test("real jobs: one is cancelled while it runs, the next runs to completion and links to its result", async ({ openApp, fakeTTS, page }) => {
    const gate = join(mkdtempSync(join(tmpdir(), "orvane-queue-")), "release");
    const tts = await fakeTTS({
      health: [200],
      routes: {
        "/design": {
          status: 200,
          steps: [
            { json: { type: "progress", progress: 40, message: "Generating" } },
            { wait_file: gate, timeout: 90 },
            { result_wav_text: "from the stand-in" },
          ],
        },
      },
    });
    await openApp({ env: { ORVANE_QWEN_URL: tts.url }, state: ttsState });
    await page.goto(new URL("/queue", page.url()).href);
    await page.waitForFunction(() => window.orvane.eventsConnected());
    const projectId = await page.evaluate(async () => (await window.orvane.CreateProject("Queue", "")).id);
    const design = (title) => page.evaluate(([p, t]) => window.orvane.QwenDesign(p, t, "Hello there", { language: "en" }), [projectId, title]);

    // held by the service: it runs until it is cancelled from its card
    const first = await design("First take");
    const running = page.locator(`[data-job-id="${first}"]`);
    await expect(tab(page, "Running")).toHaveText("Running1", { timeout: 30000 });
    await expect(running.getByRole("button", { name: "unknown" })).toBeVisible();
    await running.getByRole("button", { name: "Cancel job" }).click();
    await expect(page.getByText("Job cancelled", { exact: true })).toBeVisible();
    await expect(page.getByText("No running jobs")).toBeVisible({ timeout: 30000 });
    for (const name of ["Running", "Queued", "Completed", "Failed"]) await expect(tab(page, name)).toHaveText(name);

    // let the service answer: the next job completes, with its toast and a link to the result
    writeFileSync(gate, "");
    const second = await design("Second take");
    await expect(page.getByText("Task completed successfully")).toBeVisible({ timeout: 60000 });
    await page.reload();
    await tab(page, "Completed").click();
    const done = page.locator(`[data-job-id="${second}"]`);
    await expect(done.getByRole("button", { name: "Second take" })).toBeVisible();
    await done.getByRole("button", { name: "Second take" }).click();
    await expect(page.getByTestId("job-log")).toContainText("Job created and queued");
    await done.getByRole("link", { name: "Open result" }).click();
    await expect(page).toHaveURL(new RegExp(`/projects/${projectId}/generated$`));
  });

  test("a job that fails shows its toast and lands in Failed; cancelling a job the back-end does not know fails", async ({ openApp, fakeTTS, page }) => {
    const tts = await fakeTTS({ health: [200], routes: { "/design": { status: 500, steps: [{ send: "model not loaded" }] } } });
    await openApp({ env: { ORVANE_QWEN_URL: tts.url }, state: ttsState });
    await page.goto(new URL("/queue", page.url()).href);
    await page.waitForFunction(() => window.orvane.eventsConnected());
    const jobId = await page.evaluate(async () => {
      const p = await window.orvane.CreateProject("Queue", "");
      return window.orvane.QwenDesign(p.id, "Greeting", "Hello there", { language: "en" });
    });
    await expect(page.getByText("The task has failed")).toBeVisible({ timeout: 60000 });
    await tab(page, "Failed").click();
    await expect(page.locator(`[data-job-id="${jobId}"]`)).toBeVisible();

    await job(page, "job_created", "gone", { status: "queued" });
    await tab(page, "Queued").click();
    await page.locator('[data-job-id="gone"]').getByRole("button", { name: "Cancel job" }).click();
    await expect(page.getByText("Cancel failed")).toBeVisible();
  });

  test("finished tabs page four at a time and go back to page 1 when their count changes", async ({ openApp, page }) => {
    await openQueue(openApp, page);
    for (let i = 1; i <= 5; i++) {
      await job(page, "job_created", `done-${i}`, { status: "queued" });
      await job(page, "job_completed", `done-${i}`, { status: "completed", progress: 100 });
    }
    await tab(page, "Completed").click();
    const cards = page.getByRole("list", { name: "Completed jobs" }).getByTestId("job-card");
    await expect(cards).toHaveCount(4);
    await page.getByRole("button", { name: "Page 2" }).click();
    await expect(cards).toHaveCount(1);
    // newest first: the first created is alone on page 2
    await expect(cards).toHaveAttribute("data-job-id", "done-1");
    await job(page, "job_created", "done-6", { status: "queued" });
    await job(page, "job_completed", "done-6", { status: "completed", progress: 100 });
    await expect(page.getByRole("button", { name: "Page 1" })).toHaveAttribute("aria-current", "page");
    await expect(cards).toHaveCount(4);
  });
});
