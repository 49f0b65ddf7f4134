import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { makeWav, ttsInstalled } from "../support/app.mjs";
import { expect, test } from "../support/fixtures.mjs";

async function projectWithAudio(page, name, files) {
  return page.evaluate(
    async ([n, paths]) => {
      const p = await window.orvane.CreateProject(n, "");
      for (const path of paths) await window.orvane.UploadAudio(p.id, path);
      return p;
    },
    [name, files],
  );
}

test("voice design: default title, presets, language and sliders from the keyboard; no send without Qwen", async ({ openApp }) => {
  const { page, visit } = await openApp();
  const project = await projectWithAudio(page, "Design", []);
  await visit(`/projects/${project.id}/generation`);

  await expect(page.getByRole("textbox", { name: "Title" })).toHaveValue(/^Design_[a-z0-9]{8}$/);
  await page.getByRole("textbox", { name: "Text" }).fill("Hello there");
  // The plugin list does not report Qwen as enabled here.
  await expect(page.getByRole("button", { name: "Send" })).toBeDisabled();

  await page.getByRole("button", { name: "Voice Instructions" }).click();
  const instructions = page.getByRole("dialog", { name: "Voice Instructions" });
  await expect(instructions.getByRole("button", { name: "Laugh" })).toHaveAttribute("aria-pressed", "true");
  const text = instructions.getByRole("textbox", { name: "Voice instructions" });
  await expect(text).toHaveValue(/laughing[\s\S]*\nGender: Male\n[\s\S]*Personality: /);
  await instructions.getByRole("button", { name: "Epic" }).focus();
  await page.keyboard.press("Enter");
  await expect(text).toHaveValue(/^A deep-voiced narrator[\s\S]*\nTone: Cinematic\n/);
  await page.keyboard.press("Escape");

  await page.getByRole("button", { name: "Advanced Settings" }).click();
  const advanced = page.getByRole("dialog", { name: "Advanced Settings" });
  await expect(advanced).toContainText("1.00");
  await expect(advanced).toContainText("24000 Hz");
  await advanced.getByRole("slider", { name: "Temperature" }).focus();
  await page.keyboard.press("ArrowLeft");
  await expect(advanced).toContainText("0.99");
  await advanced.getByRole("slider", { name: "Sample Rate" }).focus();
  await page.keyboard.press("ArrowRight");
  await expect(advanced).toContainText("44100 Hz");
  await page.keyboard.press("Escape");

  await page.getByRole("button", { name: "Language" }).click();
  const language = page.getByRole("dialog", { name: "Select Language" });
  await expect(language.getByRole("radio", { name: "English" })).toHaveAttribute("aria-checked", "true");
  await expect(language.getByRole("radio")).toHaveText(["English", "German", "French", "Spanish", "Italian", "Portuguese", "Russian", "Chinese", "Japanese", "Korean"]);
  await language.getByRole("radio", { name: "German" }).click();
  await expect(language.getByRole("radio", { name: "German" })).toHaveAttribute("aria-checked", "true");
  await expect(language.getByRole("radio", { name: "English" })).toHaveAttribute("aria-checked", "false");
});

test("voice clone: the reference picker searches, pages by four, toggles, and the view keeps the first choice", async ({ openApp }) => {
  const dir = mkdtempSync(join(tmpdir(), "orvane-e2e-pick-"));
  const files = Array.from({ length: 6 }, (_, i) => makeWav(dir, `take ${i + 1}.wav`, 1));
  const { page, visit } = await openApp();
  const project = await projectWithAudio(page, "Clone", files);
  await visit(`/projects/${project.id}/cloning`);
  await expect(page.getByText("No reference audio selected")).toBeVisible();
  await expect(page.getByRole("button", { name: "Transcribe reference" })).toBeDisabled();

  await page.getByRole("button", { name: "Add reference" }).click();
  const picker = page.getByRole("dialog", { name: "Select Reference Audio" });
  const items = picker.getByRole("tabpanel").getByRole("listitem");
  await expect(items).toHaveCount(4);
  await picker.getByRole("button", { name: "Next" }).click();
  await expect(items).toHaveCount(2);
  // Searching returns to the first page.
  await picker.getByRole("textbox", { name: "Search audio" }).fill("TAKE 5");
  await expect(items).toHaveCount(1);
  await picker.getByRole("textbox", { name: "Search audio" }).fill("take");
  await expect(items).toHaveCount(4);
  await expect(picker.getByRole("button", { name: "Page 1" })).toHaveAttribute("aria-current", "page");

  await picker.getByRole("tab", { name: "Generated" }).click();
  await expect(picker.getByText("No generated audio found.")).toBeVisible();
  await picker.getByRole("tab", { name: "Library" }).click();

  // Select the first, toggle the second on and off, then select the third: the first is kept.
  const [first, second, third] = (await items.allInnerTexts()).map((t) => t.trim());
  const pick = (name) => picker.getByRole("button", { name, exact: true });
  await pick(first).click();
  await pick(second).click();
  await pick(second).click();
  await expect(pick(second)).toHaveAttribute("aria-pressed", "false");
  await pick(third).click();
  await expect(pick(first)).toHaveAttribute("aria-pressed", "true");
  await picker.getByRole("button", { name: "Add Reference" }).click();

  const card = page.getByTestId("reference-card");
  await expect(card).toContainText(first);
  await expect(page.getByRole("button", { name: "Add reference" })).toBeDisabled();
  await expect(page.getByRole("button", { name: "Transcribe reference" })).toBeEnabled();
  await card.getByRole("button", { name: "Remove reference" }).click();
  await expect(page.getByText("No reference audio selected")).toBeVisible();

  // Reopened after a cancel, nothing is selected.
  await page.getByRole("button", { name: "Add reference" }).click();
  await pick(third).click();
  await picker.getByRole("button", { name: "Cancel" }).click();
  await page.getByRole("button", { name: "Add reference" }).click();
  await expect(picker.getByRole("button", { pressed: true })).toHaveCount(0);
  await page.keyboard.press("Escape");

  await page.getByRole("button", { name: "Generation Settings" }).click();
  const settings = page.getByRole("dialog", { name: "Generation Settings" });
  await expect(settings.getByRole("button", { name: "clone" })).toHaveAttribute("aria-pressed", "true");
  await expect(settings).toContainText("0.70");
  await settings.getByRole("button", { name: "balanced" }).click();
  await expect(settings).toContainText("0.50");
  await expect(settings).toContainText("30");
});

// The qwen plugin installed and enabled over an installed runtime; its service is the test's
// stand-in, which answers every generation with a real one-second WAV.
async function speakingTTS(fakeTTS, dir) {
  const audio = readFileSync(makeWav(dir, "spoken.wav", 1, { rate: 24000, channels: 1 })).toString("base64");
  const answer = { status: 200, steps: [{ json: { type: "progress", progress: 50, message: "Generating" } }, { json: { type: "result", audio_base64: audio } }] };
  return fakeTTS({ health: [200], routes: { "/design": answer, "/custom": answer, "/clone": answer } });
}

const toast = (page, text) => page.locator("[data-sonner-toast]").filter({ hasText: text });

// Presses Send and expects exactly one new toast, with this text.
async function sendExpecting(page, text) {
  await page.evaluate(() => {
    window.__toasts = [];
    if (window.__toastWatch) return;
    window.__toastWatch = new MutationObserver((records) => {
      for (const r of records)
        for (const n of r.addedNodes)
          if (n instanceof Element) window.__toasts.push(...(n.matches("[data-sonner-toast]") ? [n] : n.querySelectorAll("[data-sonner-toast]")));
    });
    window.__toastWatch.observe(document.body, { childList: true, subtree: true });
  });
  await page.getByRole("button", { name: "Send" }).click();
  await expect.poll(() => page.evaluate(() => window.__toasts.map((t) => t.textContent))).toEqual([text]);
}

test("send checks stop at the first failure in order; design, clone and preset-voice jobs end in the generated voices view", async ({ openApp, fakeTTS }) => {
  const dir = mkdtempSync(join(tmpdir(), "orvane-e2e-send-"));
  const tts = await speakingTTS(fakeTTS, dir);
  const { page, visit } = await openApp({ env: { ORVANE_QWEN_URL: tts.url }, state: ttsInstalled });
  const project = await projectWithAudio(page, "Sending", [makeWav(dir, "reference.wav", 1)]);
  const title = page.getByRole("textbox", { name: "Title" });
  const text = page.getByRole("textbox", { name: "Text" });

  // Voice design: title, then instruction (the text is there, or Send stays disabled).
  await visit(`/projects/${project.id}/generation`);
  await expect(title).toHaveValue(/^Sending_/);
  await text.fill("Hello from the design view");
  await title.fill(" ");
  await page.getByRole("button", { name: "Voice Instructions" }).click();
  const instructions = page.getByRole("dialog", { name: "Voice Instructions" });
  await instructions.getByRole("textbox", { name: "Voice instructions" }).fill("   ");
  await page.keyboard.press("Escape");
  await sendExpecting(page, "Missing title");
  await title.fill("Designed take");
  await sendExpecting(page, "Missing instruction");
  await page.getByRole("button", { name: "Voice Instructions" }).click();
  await instructions.getByRole("button", { name: "Cool" }).click();
  await page.keyboard.press("Escape");
  await sendExpecting(page, "Added to the processing queue");
  // The form is not cleared.
  await expect(title).toHaveValue("Designed take");

  // Voice clone: title, reference, transcript.
  await visit(`/projects/${project.id}/cloning`);
  await text.fill("Hello from the clone view");
  await title.fill("");
  await sendExpecting(page, "Missing title");
  await title.fill("Cloned take");
  await sendExpecting(page, "Select reference audio");
  await page.getByRole("button", { name: "Add reference" }).click();
  const picker = page.getByRole("dialog", { name: "Select Reference Audio" });
  await picker.getByRole("button", { name: "reference.wav", exact: true }).click();
  await picker.getByRole("button", { name: "Add Reference" }).click();
  await sendExpecting(page, "Missing reference transcript");
  await page.getByRole("textbox", { name: "Reference transcript" }).fill("A reference, spoken.");
  await sendExpecting(page, "Added to the processing queue");

  // Preset voices: title, speaker.
  await visit(`/projects/${project.id}/custom`);
  // Long enough that its card cannot show all of it at once, short enough for one request (600 characters).
  const longText = ("Hello from a preset speaker. " + "It goes on, sentence after sentence, well past what a card shows at first. ".repeat(7)).trim();
  await text.fill(longText);
  await title.fill("");
  await sendExpecting(page, "Missing title");
  await title.fill("Preset take");
  await sendExpecting(page, "Select a speaker");
  await page.getByRole("radio", { name: "Serena" }).click();
  await expect(page.getByRole("radio", { name: "Serena" })).toHaveAttribute("aria-checked", "true");
  await sendExpecting(page, "Added to the processing queue");

  await expect.poll(async () => ((await page.evaluate((id) => window.orvane.ListGenerated(id), project.id)) ?? []).length, { timeout: 60000 }).toBe(3);
  const posts = tts.requests().filter((r) => r.method === "POST");
  const fields = (path) => Object.fromEntries(posts.find((r) => r.path === path).parts.map((p) => [p.name, Buffer.from(p.data_b64, "base64").toString()]));
  expect(fields("/design")).toMatchObject({ text: "Hello from the design view", instruct: expect.stringMatching(/^A calm, self-assured man/) });
  expect(fields("/custom")).toMatchObject({ text: longText, speaker: "Serena" });
  expect(fields("/clone")).toMatchObject({ text: "Hello from the clone view", ref_text: "A reference, spoken." });
  expect(posts.find((r) => r.path === "/clone").parts.filter((p) => p.name === "speaker_wav")).toHaveLength(1);

  await page.getByRole("link", { name: "Generated Voices" }).click();
  const items = page.getByRole("list", { name: "Generated files" }).getByRole("listitem");
  await expect(items).toHaveCount(3);
  await expect(page.getByLabel("Generated Files", { exact: true })).toHaveText("3");
  await expect(page.getByLabel("Latest Model")).toHaveText(/^QWEN(_DESIGN|_CUSTOM)?$/);
  for (const [name, model] of [
    ["Designed take", "qwen_design"],
    ["Cloned take", "qwen"],
    ["Preset take", "qwen_custom"],
  ]) {
    const item = items.filter({ hasText: name });
    await expect(item).toContainText(model);
    // The player reads the WAV the job wrote.
    await expect(item.getByTestId("player-time")).toHaveText("00:00 / 00:01");
  }
  // Each card shows the text it speaks: a short one whole, a long one cut until asked for.
  const designed = items.filter({ hasText: "Designed take" });
  await expect(designed.getByLabel("Text of Designed take")).toHaveText("Hello from the design view");
  await expect(designed.getByRole("button", { name: "Show more" })).toHaveCount(0);
  const preset = items.filter({ hasText: "Preset take" });
  const spoken = preset.getByLabel("Text of Preset take");
  const cut = () => spoken.evaluate((el) => el.scrollHeight > el.clientHeight + 1);
  await expect(spoken).toHaveText(longText);
  expect(await cut()).toBe(true);
  await preset.getByRole("button", { name: "Show more" }).click();
  expect(await cut()).toBe(false);
  await preset.getByRole("button", { name: "Show less" }).click();
  expect(await cut()).toBe(true);
});

test("transcription fills the reference transcript under a covering spinner, in the chosen language; a failure says so", async ({ openApp, fakeTTS }) => {
  const dir = mkdtempSync(join(tmpdir(), "orvane-e2e-whisper-"));
  const release = join(dir, "release");
  // The stand-in transcription service holds its answer until the test releases it.
  const whisper = await fakeTTS({
    health: [200],
    routes: { "/transcribe": { status: 200, steps: [{ wait_file: release, timeout: 60 }, { json: { text: "the quick brown fox" } }] } },
  });
  const { page, visit } = await openApp({ env: { ORVANE_WHISPER_URL: whisper.url } });
  const project = await projectWithAudio(page, "Transcripts", [makeWav(dir, "voice.wav", 1)]);
  await visit(`/projects/${project.id}/cloning`);
  await page.getByRole("button", { name: "Add reference" }).click();
  const picker = page.getByRole("dialog", { name: "Select Reference Audio" });
  await picker.getByRole("button", { name: "voice.wav", exact: true }).click();
  await picker.getByRole("button", { name: "Add Reference" }).click();
  await page.getByRole("button", { name: "Language" }).click();
  const language = page.getByRole("dialog", { name: "Select Language" });
  await expect(language).toContainText("Choose the language for transcription & generation.");
  await language.getByRole("radio", { name: "German" }).click();
  await page.keyboard.press("Escape");

  const transcript = page.getByRole("textbox", { name: "Reference transcript" });
  await page.getByRole("button", { name: "Transcribe reference" }).click();
  await expect(toast(page, "Transcribing...")).toBeVisible();
  const cover = page.getByRole("alertdialog", { name: "Transcribing" });
  await expect(cover).toBeVisible();
  await expect(cover).toContainText("Transcribing audio with Whisper...");
  await expect(transcript).toHaveValue("");
  writeFileSync(release, "");
  await expect(transcript).toHaveValue("the quick brown fox");
  await expect(cover).toHaveCount(0);
  await expect(page.getByRole("button", { name: "Transcribe reference" })).toBeEnabled();
  const posts = whisper.requests().filter((r) => r.method === "POST");
  expect(posts).toHaveLength(1);
  const language_ = posts[0].parts.find((p) => p.name === "language");
  expect(Buffer.from(language_.data_b64, "base64").toString()).toBe("de");

  whisper.rescript({ health: [200], routes: { "/transcribe": { status: 500, steps: [{ send: "model crashed" }] } } });
  await page.getByRole("button", { name: "Transcribe reference" }).click();
  await expect(toast(page, "Transcription failed")).toBeVisible();
  await expect(page.getByText("model crashed")).toHaveCount(0);
  await expect(cover).toHaveCount(0);
  // The earlier transcript stays.
  await expect(transcript).toHaveValue("the quick brown fox");
});
