import { rmSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "../support/fixtures.mjs";
import { prepareHome, sql, startApp } from "../support/app.mjs";

// A job of 2,000 log lines, stored by an earlier run: its details show the end of the log (where
// it failed), after a first line that says how much was left out.
test("a long job's log shows its last lines after a note of the earlier ones", async ({ page }) => {
  const home = await prepareHome();
  sql(
    join(home, "Orvane"),
    `INSERT INTO jobs (id, job_type, status, payload, error)
       VALUES ('long-job', 'qwen_design', 'failed', '{"title":"Long read","text":"x"}', 'chunk 180/180: busy');
     WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1999)
       INSERT INTO job_logs (job_id, message) SELECT 'long-job', 'Chunk ' || i FROM n;
     INSERT INTO job_logs (job_id, message) VALUES ('long-job', 'Job failed: chunk 180/180: busy');`,
  );
  const app = startApp({ home });
  try {
    const { url, origin } = await app.ready;
    await page.goto(url);
    await page.getByTestId("app-frame").waitFor({ timeout: 30000 });
    await page.goto(`${origin}/queue`);
    await page.getByRole("tab", { name: /^Failed/ }).click();
    await page.locator('[data-job-id="long-job"]').click();

    const log = page.getByTestId("job-log");
    const lines = log.locator(":scope > div");
    await expect(lines).toHaveCount(501);
    await expect(lines.first()).toHaveText("... 1500 earlier lines left out");
    await expect(lines.nth(1)).toHaveText("Chunk 1501");
    await expect(lines.last()).toHaveText("Job failed: chunk 180/180: busy");
    // Scrolled to the end, where the failure is.
    await expect.poll(() => log.evaluate((box) => box.scrollHeight - box.scrollTop - box.clientHeight)).toBeLessThan(2);
  } finally {
    const status = await app.stop();
    rmSync(home, { recursive: true, force: true });
    expect(status.code, `orvane exited with ${JSON.stringify(status)}; stderr:\n${app.stderr()}`).toBe(0);
  }
});
