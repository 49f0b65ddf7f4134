import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { makeWav, ttsInstalled } from "../support/app.mjs";
import { expect, test } from "../support/fixtures.mjs";
import config from "../playwright.config.mjs";

// Chromium's stand-in microphone (a beeping tone), granted without asking.
test.use({
  launchOptions: {
    ...config.use.launchOptions,
    args: [...config.use.launchOptions.args, "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"],
  },
});

const toast = (page, text) => page.locator("[data-sonner-toast]").filter({ hasText: text });

test("reference library: a take recorded with the microphone is kept into the library, a discarded one is not", async ({ openApp }) => {
  const { page, visit } = await openApp();
  const project = await page.evaluate(() => window.orvane.CreateProject("Recorded", ""));
  await visit(`/projects/${project.id}/audio`);
  await expect(page.getByText("No audio uploaded yet")).toBeVisible();

  await page.getByRole("button", { name: "Record", exact: true }).click();
  const recorder = page.getByRole("region", { name: "Recorder" });
  // The fake microphone beeps once a second: the page keeps the highest level the meter showed.
  await page.evaluate(() => {
    window.__loudest = 0;
    const watch = () => {
      const meter = document.querySelector('[role="meter"][aria-label="Input level"]');
      window.__loudest = Math.max(window.__loudest, Number(meter?.getAttribute("aria-valuenow") ?? 0));
      requestAnimationFrame(watch);
    };
    watch();
  });
  await recorder.getByRole("button", { name: "Start recording" }).click();
  await expect(recorder).toHaveAttribute("data-phase", "recording");
  // The meter follows the input, and the timer runs.
  await expect.poll(() => page.evaluate(() => window.__loudest)).toBeGreaterThan(0);
  await expect(recorder.getByRole("timer")).toHaveText(/^0:0[2-9]$/, { timeout: 10000 });
  await recorder.getByRole("button", { name: "Stop" }).click();
  const takeBox = recorder.getByTestId("recorded-take");
  await expect(takeBox).toBeVisible();
  // The take plays back in the page before it is kept.
  await expect(takeBox.getByTestId("player-time")).toHaveText(/^00:00 \/ 00:0[1-9]$/);
  await takeBox.getByRole("button", { name: "Keep" }).click();
  await expect(toast(page, "Recording kept as")).toBeVisible();

  const files = page.getByRole("list", { name: "Audio files" }).getByRole("listitem");
  await expect(files).toHaveCount(1);
  await expect(files.first()).toContainText(/^Recording \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.wav/);
  // Stored like any upload, with the duration the back-end read from the file.
  const stored = await page.evaluate((id) => window.orvane.ListAudio(id), project.id);
  expect(stored).toHaveLength(1);
  expect(stored[0].duration).toBeGreaterThan(1.5);
  await expect(files.first().getByTestId("player-time")).toHaveText(/ \/ 00:0[1-9]$/);

  // Recorded again and thrown away: nothing new in the library.
  await recorder.getByRole("button", { name: "Start recording" }).click();
  await expect(recorder.getByRole("timer")).toHaveText(/^0:0[1-9]$/, { timeout: 10000 });
  await recorder.getByRole("button", { name: "Stop" }).click();
  await recorder.getByTestId("recorded-take").getByRole("button", { name: "Discard" }).click();
  await expect(recorder.getByTestId("recorded-take")).toHaveCount(0);
  await recorder.getByRole("button", { name: "Close recorder" }).click();
  await expect(recorder).toHaveCount(0);
  expect(await page.evaluate((id) => window.orvane.ListAudio(id), project.id)).toHaveLength(1);
});

test("voice design: a library voice fills the form and speaks; an edited form is saved as a voice; a take is kept as a voice", async ({ openApp, fakeTTS }) => {
  const dir = mkdtempSync(join(tmpdir(), "orvane-e2e-voices-"));
  const audio = readFileSync(makeWav(dir, "spoken.wav", 1, { rate: 24000, channels: 1 })).toString("base64");
  const answer = { status: 200, steps: [{ json: { type: "progress", progress: 50, message: "Generating" } }, { json: { type: "result", audio_base64: audio } }] };
  const tts = await fakeTTS({ health: [200], routes: { "/design": answer, "/custom": answer, "/clone": answer } });
  const { page, visit } = await openApp({ env: { ORVANE_QWEN_URL: tts.url }, state: ttsInstalled });
  const keeper = "An old lighthouse keeper, slow and gravelly, who has seen many storms.";
  const project = await page.evaluate(async (description) => {
    const o = window.orvane;
    await o.CreateVoice({ name: "Lighthouse keeper", mode: "design", language: "de", description });
    await o.CreateVoice({ name: "Cheerful child", mode: "design", language: "en", description: "A cheerful child." });
    await o.CreateVoice({ name: "Serena calm", mode: "custom", language: "en", speaker: "Serena", instruction: "calm" });
    return o.CreateProject("Designs", "");
  }, keeper);
  await visit(`/projects/${project.id}/generation`);

  // Only the designed voices are offered here.
  await page.getByRole("button", { name: "Library voice" }).click();
  const picker = page.getByRole("dialog", { name: "Choose a voice" });
  await expect(picker.getByRole("list", { name: "Library voices" }).getByRole("listitem")).toHaveCount(2);
  await picker.getByRole("button", { name: "Lighthouse keeper", exact: true }).click();
  await expect(picker).toHaveCount(0);
  await expect(page.getByRole("button", { name: "Library voice: Lighthouse keeper" })).toBeVisible();
  await page.getByRole("button", { name: "Voice Instructions" }).click();
  const instructions = page.getByRole("dialog", { name: "Voice Instructions" }).getByRole("textbox", { name: "Voice instructions" });
  await expect(instructions).toHaveValue(keeper);
  await page.keyboard.press("Escape");

  await page.getByRole("textbox", { name: "Title" }).fill("Keeper speaks");
  await page.getByRole("textbox", { name: "Text" }).fill("The storm is coming in from the west.");
  await page.getByRole("button", { name: "Send" }).click();
  await expect(toast(page, "Added to the processing queue")).toBeVisible();
  await expect.poll(() => tts.requests().filter((r) => r.method === "POST" && r.path === "/design").length, { timeout: 60000 }).toBe(1);
  const fields = Object.fromEntries(tts.requests().find((r) => r.path === "/design").parts.map((p) => [p.name, Buffer.from(p.data_b64, "base64").toString()]));
  expect(fields).toMatchObject({ text: "The storm is coming in from the west.", instruct: keeper });
  expect(fields.language ?? "").toMatch(/^(de|german)$/i);

  // An edit makes the form a voice of its own; saving it under a taken name is refused in the
  // back-end's words, and the dialog stays open for another name.
  await page.getByRole("button", { name: "Voice Instructions" }).click();
  await instructions.fill(`${keeper} He whispers.`);
  await page.keyboard.press("Escape");
  await expect(page.getByRole("button", { name: "Library voice", exact: true })).toBeVisible();
  await page.getByRole("button", { name: "Save as voice" }).click();
  const save = page.getByRole("dialog", { name: "Save as voice" });
  await save.getByRole("textbox", { name: "Voice name" }).fill("lighthouse KEEPER");
  await save.getByRole("button", { name: "Save" }).click();
  await expect(save.getByRole("alert")).toHaveText(/a voice named lighthouse KEEPER exists/i);
  await save.getByRole("textbox", { name: "Voice name" }).fill("Whispering keeper");
  await save.getByRole("textbox", { name: "Voice tags" }).fill("old, quiet");
  await save.getByRole("button", { name: "Save" }).click();
  await expect(save).toHaveCount(0);
  await expect(page.getByRole("button", { name: "Library voice: Whispering keeper" })).toBeVisible();

  // The finished take is listed under the form, and kept as a voice of its own.
  const takes = page.getByRole("list", { name: "Design takes" }).getByRole("listitem");
  await expect(takes).toHaveCount(1, { timeout: 60000 });
  await takes.first().getByRole("button", { name: /^Keep this voice/ }).click();
  const keep = page.getByRole("dialog", { name: "Keep this voice" });
  await keep.getByRole("textbox", { name: "Voice name" }).fill("Keeper, kept");
  await keep.getByRole("button", { name: "Keep" }).click();
  await expect(toast(page, 'Voice "Keeper, kept" kept in the library')).toBeVisible();

  const voices = await page.evaluate(() => window.orvane.ListVoices());
  expect(voices.map((v) => [v.name, v.mode])).toEqual([
    ["Cheerful child", "design"],
    ["Keeper, kept", "clone"],
    ["Lighthouse keeper", "design"],
    ["Serena calm", "custom"],
    ["Whispering keeper", "design"],
  ]);
  expect(voices.find((v) => v.name === "Whispering keeper")).toMatchObject({ description: `${keeper} He whispers.`, language: "de", tags: ["old", "quiet"] });
  const kept = voices.find((v) => v.name === "Keeper, kept");
  expect(kept.ref_text).toBe("The storm is coming in from the west.");
  expect(kept.references).toHaveLength(1);

  // The kept voice in the clone view: its recording comes from the library, not the project.
  await visit(`/projects/${project.id}/cloning`);
  await page.getByRole("button", { name: "Library voice" }).click();
  await page.getByRole("dialog", { name: "Choose a voice" }).getByRole("button", { name: "Keeper, kept", exact: true }).click();
  const card = page.getByTestId("library-voice-card");
  await expect(card.getByTestId("player-time")).toHaveText("00:00 / 00:01");
  await expect(page.getByRole("textbox", { name: "Reference transcript" })).toHaveValue("The storm is coming in from the west.");
  await page.getByRole("textbox", { name: "Text" }).fill("Every lamp is lit tonight.");
  await page.getByRole("button", { name: "Send" }).click();
  await expect.poll(() => tts.requests().filter((r) => r.method === "POST" && r.path === "/clone").length, { timeout: 60000 }).toBe(1);
  const clone = tts.requests().find((r) => r.path === "/clone");
  const cloneFields = Object.fromEntries(clone.parts.filter((p) => p.name !== "speaker_wav").map((p) => [p.name, Buffer.from(p.data_b64, "base64").toString()]));
  expect(cloneFields).toMatchObject({ text: "Every lamp is lit tonight.", ref_text: "The storm is coming in from the west." });
  expect(clone.parts.filter((p) => p.name === "speaker_wav")).toHaveLength(1);

  // On the Voices page it speaks a new sample from a text, which then plays there.
  await visit("/voices");
  await page.getByRole("listbox", { name: "Voices" }).getByRole("option", { name: "Keeper, kept" }).click();
  const details = page.getByTestId("voice-details");
  await details.getByRole("textbox", { name: "Sample text" }).fill("A sample of the keeper.");
  await details.getByRole("button", { name: "Make sample" }).click();
  await expect(toast(page, 'The sample of "Keeper, kept" is ready')).toBeVisible({ timeout: 60000 });
  expect(tts.requests().filter((r) => r.path === "/clone").map((r) => Buffer.from(r.parts.find((p) => p.name === "text").data_b64, "base64").toString())).toEqual([
    "Every lamp is lit tonight.",
    "A sample of the keeper.",
  ]);
  await expect(details.getByRole("slider", { name: "Waveform of the sample of Keeper, kept" })).toBeVisible();
  await expect(details.getByTestId("player-time").last()).toHaveText("00:00 / 00:01");
});

test("voices page: every voice listed with its mode; rename, a name clash, tags and delete", async ({ openApp }) => {
  const { page, visit } = await openApp();
  await page.evaluate(async () => {
    const o = window.orvane;
    await o.CreateVoice({ name: "Bravo", mode: "design", language: "en", description: "A radio operator.", tags: ["radio"] });
    await o.CreateVoice({ name: "Alpha", mode: "custom", language: "en", speaker: "Ryan" });
    await o.CreateVoice({ name: "Charlie", mode: "design", language: "fr", description: "A French chef." });
  });
  await visit("/voices");
  const list = page.getByRole("listbox", { name: "Voices" });
  await expect(list.getByRole("option")).toHaveText([/^Alpha\s*Preset/, /^Bravo\s*Design/, /^Charlie\s*Design/]);
  await page.getByRole("radio", { name: /^Design/ }).click();
  await expect(list.getByRole("option")).toHaveCount(2);
  await page.getByRole("textbox", { name: "Search voices" }).fill("chef");
  await expect(list.getByRole("option")).toHaveText([/^Charlie/]);
  await page.getByRole("radio", { name: /^All/ }).click();
  await page.getByRole("textbox", { name: "Search voices" }).fill("");

  await list.getByRole("option", { name: "Bravo" }).click();
  const details = page.getByTestId("voice-details");
  const name = details.getByRole("textbox", { name: "Name" });
  await name.fill("alpha");
  await name.press("Enter");
  await expect(toast(page, "a voice named alpha exists")).toBeVisible();
  await expect(name).toHaveValue("Bravo");
  await name.fill("Zulu");
  await name.press("Enter");
  await expect(list.getByRole("option")).toHaveText([/^Alpha/, /^Charlie/, /^Zulu/]);
  await details.getByRole("textbox", { name: "Tags" }).fill("radio, night shift");
  await details.getByRole("textbox", { name: "Tags" }).press("Enter");
  await expect.poll(() => page.evaluate(() => window.orvane.ListVoices().then((l) => l.find((v) => v.name === "Zulu")?.tags))).toEqual(["radio", "night shift"]);

  await details.getByRole("button", { name: "Delete" }).click();
  await page.getByRole("dialog", { name: 'Delete voice "Zulu"?' }).getByRole("button", { name: "Confirm" }).click();
  await expect(list.getByRole("option")).toHaveText([/^Alpha/, /^Charlie/]);
  expect((await page.evaluate(() => window.orvane.ListVoices())).map((v) => v.name)).toEqual(["Alpha", "Charlie"]);

  // A script's cast takes a voice of the library.
  const script = await page.evaluate(async () => {
    const p = await window.orvane.CreateProject("Cast", "");
    return window.orvane.CreateScript(p.id, "Morning", "Anna: Good morning.\nBen: Is the train late?\n", "");
  });
  await visit(`/projects/${script.project_id}/script`);
  const anna = page.locator('[data-speaker="Anna"]');
  await anna.getByRole("button", { name: "Mode for Anna", exact: true }).click();
  await page.getByRole("menuitemradio", { name: "Library voice", exact: true }).click();
  await anna.getByRole("button", { name: "Library voice for Anna", exact: true }).click();
  await page.getByRole("menuitemradio", { name: "Charlie (designed)", exact: true }).click();
  await anna.getByRole("button", { name: "Save voice" }).click();
  await expect(anna.getByText("Charlie", { exact: true })).toBeVisible();
  const charlie = (await page.evaluate(() => window.orvane.ListVoices())).find((v) => v.name === "Charlie");
  const cast = await page.evaluate((id) => window.orvane.GetScript(id), script.id);
  expect(cast.voices.Anna).toMatchObject({ voice_id: charlie.id, mode: "design" });
});
