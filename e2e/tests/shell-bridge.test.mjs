import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "../support/fixtures.mjs";
import { makeWav, readyState } from "../support/app.mjs";

test("a file dropped on the reference library in a browser is uploaded under its name", async ({ openApp }) => {
  const { page, launch } = await openApp({ state: readyState });
  const project = await page.evaluate(() => window.orvane.CreateProject("Drops", ""));
  await page.goto(`${launch.origin}/projects/${project.id}/audio`);
  await expect(page.getByText("Dataset Overview")).toBeVisible();

  const dir = mkdtempSync(join(tmpdir(), "orvane-drop-"));
  const bytes = readFileSync(makeWav(dir, "take1.wav", 1)).toString("base64");
  rmSync(dir, { recursive: true, force: true });
  const dataTransfer = await page.evaluateHandle((b64) => {
    const raw = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([raw], "take 1.wav", { type: "audio/wav" }));
    return dt;
  }, bytes);
  await page.locator("main").dispatchEvent("drop", { dataTransfer });

  await expect(page.getByText("take 1.wav").first()).toBeVisible();
  const stored = await page.evaluate((id) => window.orvane.ListAudio(id), project.id);
  expect(stored.map((a) => a.filename)).toEqual(["take 1.wav"]);

  // The same route refuses what is not audio, with the text the toast names.
  const refused = await page.evaluate(async (id) => {
    try {
      await window.orvane.uploadDroppedFile(id, new File(["plain text"], "notes.wav"));
      return "stored";
    } catch (e) {
      return e;
    }
  }, project.id);
  expect(refused).toContain("not an audio file: notes.wav");
});

test("a stream reopened with the last id it saw receives only what it missed", async ({ openApp }) => {
  const { page } = await openApp();
  const got = await page.evaluate(async () => {
    const collect = (url, count) =>
      new Promise((resolve) => {
        const seen = [];
        const es = new EventSource(url);
        es.addEventListener("e2e_replay", (e) => {
          seen.push({ id: e.lastEventId, n: JSON.parse(e.data).n });
          if (seen.length === count) {
            es.close();
            resolve(seen);
          }
        });
        es.onopen = () => es.__opened?.();
        collect.last = es;
      });
    const first = collect("/bridge/events", 3);
    await new Promise((r) => (collect.last.__opened = r));
    for (let n = 1; n <= 3; n++) await window.orvane.call("TestEmitEvent", "e2e_replay", { n });
    const before = await first;
    const again = collect(`/bridge/events?lastEventId=${before[0].id}`, 3);
    await new Promise((r) => (collect.last.__opened = r));
    await window.orvane.call("TestEmitEvent", "e2e_replay", { n: 4 });
    return { before: before.map((e) => e.n), after: (await again).map((e) => e.n) };
  });
  expect(got).toEqual({ before: [1, 2, 3], after: [2, 3, 4] });
});
