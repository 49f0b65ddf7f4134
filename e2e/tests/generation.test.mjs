import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { makeWav } from "../support/app.mjs";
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
