import { ttsInstalled } from "../support/app.mjs";
import { expect, test } from "../support/fixtures.mjs";

// 99 characters each, ending a sentence: with the default chunk size of 600, six go in a chunk.
const sentence = (i) => `Sentence ${String(i).padStart(3, "0")} of the chapter goes on`.padEnd(98, " and on") + ".";

// A chapter of 10,000 characters pasted into voice design: the view counts its chunks before
// anything is sent, the job asks the stand-in service once per chunk, and the joined WAV plays.
test("a 10,000-character text is counted, spoken in chunks and played", async ({ openApp, fakeTTS }) => {
  test.setTimeout(180_000);
  const sentences = Array.from({ length: 100 }, (_, i) => sentence(i + 1));
  sentences[99] = sentences[99].slice(0, -1) + "s.";
  const text = sentences.join(" ");
  expect(text.length).toBe(10000);

  const route = {
    status: 200,
    steps: [
      { json: { type: "progress", progress: 50, message: "Generating" } },
      { result_wav: { rate: 24000, ms_per_char: 1 } },
    ],
  };
  const tts = await fakeTTS({ health: [200], routes: { "/design": route } });
  const { page, visit } = await openApp({ env: { ORVANE_QWEN_URL: tts.url }, state: ttsInstalled });
  const project = await page.evaluate(() => window.orvane.CreateProject("Audiobook", ""));
  await visit(`/projects/${project.id}/generation`);

  const area = page.getByRole("textbox", { name: "Text" });
  await area.fill(text);
  // 16 chunks of six sentences and one of four; about 15 characters a second.
  await expect(page.getByLabel("Text statistics")).toHaveText(/^10,000 characters · 17 chunks · about 11 min 0\d s$/);

  // A pause goes in at the cursor and ends a chunk.
  await area.evaluate((el) => el.setSelectionRange(0, 0));
  await page.getByRole("button", { name: "Pause", exact: true }).click();
  await expect(area).toHaveValue("[pause 1s] " + text);
  await expect(page.getByLabel("Text statistics")).toHaveText(/^10,011 characters · 17 chunks · about 11 min 0\d s$/);
  await area.fill(text);

  await page.getByRole("button", { name: "Send" }).click();
  await expect(page.locator("[data-sonner-toast]").filter({ hasText: "Added to the processing queue" })).toBeVisible();
  await expect
    .poll(async () => ((await page.evaluate((id) => window.orvane.ListGenerated(id), project.id)) ?? []).length, {
      timeout: 120_000,
    })
    .toBe(1);
  const posts = tts.requests().filter((r) => r.method === "POST");
  expect(posts).toHaveLength(17);
  const sent = posts.map((r) => Buffer.from(r.parts.find((p) => p.name === "text").data_b64, "base64").toString());
  expect(sent.join(" ")).toBe(text);

  await page.getByRole("link", { name: "Generated Voices" }).click();
  const item = page.getByRole("list", { name: "Generated files" }).getByRole("listitem");
  await expect(item).toHaveCount(1);
  // 9,984 spoken characters at 1 ms each, less 16 crossfades of 10 ms: 9.824 s.
  const time = item.getByTestId("player-time");
  await expect(time).toHaveText("00:00 / 00:09");
  const name = await item.getByRole("button", { name: /^Play / }).getAttribute("aria-label");
  await item.getByRole("button", { name: /^Play / }).click();
  await expect(item.getByRole("button", { name: name.replace(/^Play/, "Pause") })).toBeVisible();
  await expect(time).not.toHaveText("00:00 / 00:09", { timeout: 10000 });
});

// A chunk that fails twice fails the job; the queue view's Retry sends only that chunk and the
// ones after it, and the retried job ends with the whole text spoken.
test("a failed long job is retried from the queue view and asks only for what it lacks", async ({ openApp, fakeTTS }) => {
  test.setTimeout(120_000);
  const text = Array.from({ length: 30 }, (_, i) => sentence(i + 1)).join(" ");
  const route = { status: 200, steps: [{ result_wav: { rate: 24000, ms_per_char: 1 } }] };
  // Sentence 13 opens the third of five chunks.
  const fail = [{ contains: "Sentence 013", times: 2, status: 500, body: "CUDA out of memory" }];
  const tts = await fakeTTS({ health: [200], routes: { "/design": { ...route, fail } } });
  const { page, visit } = await openApp({ env: { ORVANE_QWEN_URL: tts.url }, state: ttsInstalled });
  const project = await page.evaluate(() => window.orvane.CreateProject("Retry", ""));
  const failed = await page.evaluate(
    async ([id, t]) => {
      const o = window.orvane;
      const jobID = await o.QwenDesign(id, "Chapter", t, { instruct: "a calm voice" });
      for (const end = Date.now() + 60000; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
        const [job] = ((await o.ListJobs("failed")) ?? []).filter((j) => j.ID === jobID);
        if (job) return job;
      }
      return null;
    },
    [project.id, text],
  );
  expect(failed?.Error?.String).toMatch(/^chunk 3\/5: /);
  const textsSent = () =>
    tts
      .requests()
      .filter((r) => r.method === "POST")
      .map((r) => Buffer.from(r.parts.find((p) => p.name === "text").data_b64, "base64").toString().slice(0, 12));
  expect(textsSent()).toEqual(["Sentence 001", "Sentence 007", "Sentence 013", "Sentence 013"]);

  await visit("/queue");
  await page.getByRole("tab", { name: /^Failed/ }).click();
  const card = page.locator(`[data-job-id="${failed.ID}"]`);
  await card.getByRole("button", { name: "Retry job" }).click();
  await expect(page.locator("[data-sonner-toast]").filter({ hasText: "Job queued again" })).toBeVisible();
  await expect
    .poll(async () => ((await page.evaluate((id) => window.orvane.ListGenerated(id), project.id)) ?? []).length, { timeout: 60000 })
    .toBe(1);
  expect(textsSent().slice(4)).toEqual(["Sentence 013", "Sentence 019", "Sentence 025"]);
  const [record] = await page.evaluate((id) => window.orvane.ListGenerated(id), project.id);
  expect(record.TextPrompt.String).toBe(text);
});

// The chunk size is set in the settings view: a value out of range is refused with the reason and
// put back; a stored one changes the count the generation views show.
test("the settings view sets the chunk size that the views count with", async ({ openApp }) => {
  const { page, visit } = await openApp();
  const project = await page.evaluate(() => window.orvane.CreateProject("Chunks", ""));
  await visit("/system/settings");
  const field = page.getByTestId("chunk-size").getByRole("spinbutton", { name: "Characters per request" });
  await expect(field).toHaveValue("600");
  await field.fill("50");
  await field.press("Enter");
  await expect(page.locator("[data-sonner-toast]").filter({ hasText: "from 100 to 5000" })).toBeVisible();
  await expect(field).toHaveValue("600");
  await field.fill("300");
  await field.press("Enter");
  await expect(page.locator("[data-sonner-toast]").filter({ hasText: "Setting updated" })).toBeVisible();
  expect(await page.evaluate(() => window.orvane.GetSettings().then((s) => s.tts_chunk_chars))).toBe("300");

  // 100 sentences of 99 characters: three go in a chunk of 300.
  await visit(`/projects/${project.id}/generation`);
  const text = Array.from({ length: 100 }, (_, i) => sentence(i + 1)).join(" ");
  await page.getByRole("textbox", { name: "Text" }).fill(text);
  await expect(page.getByLabel("Text statistics")).toHaveText(/ · 34 chunks · /);
});
