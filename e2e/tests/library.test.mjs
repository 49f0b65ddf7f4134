import { existsSync, mkdtempSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { makeWav, writeDialogScript } from "../support/app.mjs";
import { expect, test } from "../support/fixtures.mjs";

async function newProject(page, name) {
  return page.evaluate((n) => window.orvane.CreateProject(n, ""), name);
}

test("reference library: upload through the dialog, play and seek, download, delete", async ({ openApp }) => {
  const dir = mkdtempSync(join(tmpdir(), "orvane-e2e-lib-"));
  const long = makeWav(dir, "long take.wav", 8);
  const short = makeWav(dir, "short.wav", 1, { rate: 24000, channels: 1 });
  const exported = join(dir, "exported.wav");
  // The open dialog for the upload, then the save dialog of the download.
  const script = writeDialogScript([{ paths: [long, short] }, { path: exported }]);
  const { page, visit } = await openApp({ env: { ORVANE_DIALOG_SCRIPT: script } });
  const project = await newProject(page, "Library");
  await visit(`/projects/${project.id}/audio`);

  await expect(page.getByRole("heading", { name: "Reference Library" })).toBeVisible();
  await expect(page.getByText("No audio uploaded yet")).toBeVisible();
  // The address makes the project active: the sidebar names it and marks the view.
  await expect(page.getByTestId("switcher-name")).toHaveText("Library");
  await expect(page.getByRole("link", { name: "Reference Library" })).toHaveAttribute("aria-current", "page");

  await page.getByRole("button", { name: /Upload Audio/ }).click();
  const files = page.getByRole("list", { name: "Audio files" }).getByRole("listitem");
  await expect(files).toHaveCount(2);
  await expect(files.filter({ hasText: "long take.wav" })).toHaveCount(1);

  const item = files.filter({ hasText: "long take.wav" });
  const time = item.getByTestId("player-time");
  await expect(time).toHaveText("00:00 / 00:08");
  await item.getByRole("button", { name: "Play long take.wav" }).click();
  await expect(item.getByRole("button", { name: "Pause long take.wav" })).toBeVisible();
  await expect(time).not.toHaveText("00:00 / 00:08", { timeout: 10000 });
  await item.getByRole("button", { name: "Pause long take.wav" }).click();

  // Clicking three quarters into the waveform seeks to about the sixth second.
  const wave = item.getByRole("slider", { name: "Waveform of long take.wav" });
  const box = await wave.boundingBox();
  await page.mouse.click(box.x + box.width * 0.75, box.y + box.height / 2);
  await expect(time).toHaveText(/^00:0[56] \/ 00:08$/);
  // And from the keyboard, five seconds back.
  await wave.focus();
  await page.keyboard.press("ArrowLeft");
  await expect(time).toHaveText(/^00:0[01] \/ 00:08$/);

  await item.getByRole("button", { name: "Download long take.wav" }).click();
  await page.getByRole("menuitem", { name: "Download as WAV" }).click();
  await expect.poll(() => existsSync(exported) && statSync(exported).size > 44).toBe(true);

  await item.getByRole("button", { name: "Delete long take.wav" }).click();
  const confirm = page.getByRole("dialog", { name: 'Delete audio "long take.wav"?' });
  await expect(confirm).toContainText("This audio file will be permanently deleted and cannot be recovered.");
  await confirm.getByRole("button", { name: "Confirm" }).click();
  await expect(page.getByText("Audio deleted")).toBeVisible();
  await expect(files).toHaveCount(1);
  await expect(files.first()).toContainText("short.wav");
});

test("reference library: files dropped on the window are uploaded, six to a page", async ({ openApp }) => {
  const dir = mkdtempSync(join(tmpdir(), "orvane-e2e-drop-"));
  const paths = Array.from({ length: 7 }, (_, i) => makeWav(dir, `clip ${i + 1}.wav`, 1));
  const { page, visit } = await openApp();
  const project = await newProject(page, "Drops");
  await visit(`/projects/${project.id}/audio`);
  await expect(page.getByText("No audio uploaded yet")).toBeVisible();
  await page.waitForFunction(() => window.orvane.eventsConnected(), null, { timeout: 30000 });

  // The shell reports a native drop as paths on this channel.
  await page.evaluate((p) => window.orvane.call("TestEmitEvent", "files-dropped", { paths: p, x: 5, y: 5 }), paths);
  const files = page.getByRole("list", { name: "Audio files" }).getByRole("listitem");
  await expect(files).toHaveCount(6);
  const pager = page.getByRole("navigation", { name: "Pages" });
  await expect(pager.getByRole("button")).toHaveText(["Previous", "1", "2", "Next"]);
  await pager.getByRole("button", { name: "Next" }).click();
  await expect(files).toHaveCount(1);
  await expect(pager.getByRole("button", { name: "Page 2" })).toHaveAttribute("aria-current", "page");
});

test("generated voices without generated audio", async ({ openApp }) => {
  const { page, visit } = await openApp();
  const project = await newProject(page, "Empty");
  await visit(`/projects/${project.id}/generated`);
  await expect(page.getByText("No generated audio yet")).toBeVisible();
  await expect(page.getByLabel("Generated Files", { exact: true })).toHaveText("0");
  await expect(page.getByLabel("Last Generated")).toHaveText("—");
  await expect(page.getByLabel("Latest Model")).toHaveText("—");
});

test("reference library: dropped files that are not audio, empty or oddly named are refused with a toast", async ({ openApp }) => {
  const { page, visit } = await openApp();
  const project = await newProject(page, "Refusals");
  await visit(`/projects/${project.id}/audio`);
  await expect(page.getByText("No audio uploaded yet")).toBeVisible();
  const dataTransfer = await page.evaluateHandle(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(["plain text"], "notes.txt"));
    dt.items.add(new File([], "empty.wav"));
    dt.items.add(new File(["RIFF"], "../x.wav"));
    dt.items.add(new File(["RIFF"], "a\0b.wav"));
    // Named like audio, but its bytes are not: only the back-end can tell.
    dt.items.add(new File(["plain text"], "fake.wav"));
    return dt;
  });
  await page.locator("main").dispatchEvent("drop", { dataTransfer });
  for (const text of [
    'Refused "notes.txt": not an audio file',
    'Refused "empty.wav": the file is empty',
    'Refused "../x.wav": not a plain file name',
    /Refused "a(\\0|.)b\.wav"/,
    /fake\.wav: not a WAV or MP3 file|not an audio file: fake\.wav/,
  ]) {
    await expect(page.getByText(text).first()).toBeVisible();
  }
  expect((await page.evaluate((id) => window.orvane.ListAudio(id), project.id)) ?? []).toEqual([]);
  await expect(page.getByText("No audio uploaded yet")).toBeVisible();
});
