import { existsSync, mkdirSync, mkdtempSync, readFileSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { makeWav, writeDialogScript } from "../support/app.mjs";
import { expect, test } from "../support/fixtures.mjs";

// A project with two recordings (5 s and 6 s) and a storyline whose first track holds the 5 s
// one at 0 and whose second track holds the 6 s one from 4 to 10 s.
async function seed(page, dir) {
  const five = makeWav(dir, "five.wav", 5);
  const six = makeWav(dir, "six.wav", 6);
  return page.evaluate(
    async ({ five, six }) => {
      const o = window.orvane;
      const project = await o.CreateProject("Timeline", "");
      const a = await o.UploadAudio(project.id, five);
      const b = await o.UploadAudio(project.id, six);
      const s = await o.CreateStoryline(project.id, "Scene one");
      const t1 = s.tracks[0].id;
      const t2 = (await o.CreateStorylineTrack(s.id)).id;
      const clipA = await o.AddStorylineClip(t1, a.id, null, 0, 5);
      const clipB = await o.AddStorylineClip(t2, b.id, null, 4, 6);
      return { projectId: project.id, storylineId: s.id, t1, t2, clipA: clipA.id, clipB: clipB.id };
    },
    { five, six },
  );
}

async function openStoryline(page, projectId) {
  await page.goto(new URL(`/projects/${projectId}/storyline`, page.url()).href);
  await page.getByRole("button", { name: "Select Storyline" }).click();
  const dialog = page.getByRole("dialog", { name: "Select Storyline" });
  await dialog.getByRole("button", { name: "Scene one" }).click();
  await expect(dialog).toBeHidden();
  await expect(page.getByTestId("lane")).toHaveCount(2);
}

// Drags a clip by its middle so that its left edge would land at `seconds` on lane `laneIndex`.
async function dragClip(page, clipId, laneIndex, seconds, zoom = 30) {
  const clip = page.locator(`[data-clip-id="${clipId}"]`);
  const box = await clip.boundingBox();
  const lane = await page.getByTestId("lane").nth(laneIndex).boundingBox();
  const grab = 15;
  await page.mouse.move(box.x + grab, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(lane.x + seconds * zoom + grab, lane.y + lane.height / 2, { steps: 8 });
  await page.mouse.up();
}

const positions = (page, storylineId) =>
  page.evaluate(async (id) => {
    const s = await window.orvane.GetStoryline(id);
    return Object.fromEntries(s.tracks.flatMap((t) => (t.clips ?? []).map((c) => [c.id, { track: t.id, start: c.start }])));
  }, storylineId);

test.describe("storyline editor", () => {
  test("a dropped clip is pushed past the clip it overlaps and every position is saved", async ({ openApp, page }) => {
    await openApp();
    const ids = await seed(page, mkdtempSync(join(tmpdir(), "orvane-story-")));
    await openStoryline(page, ids.projectId);
    await expect(page.getByTestId("storyline-name")).toHaveText("Scene one");
    await expect(page.getByTestId("track-header")).toHaveText([/Track 1/, /Track 2/]);
    await expect(page.getByTestId("time")).toHaveText("0.00s / 120s");

    // onto the second lane at 3 s, where 4-10 s is taken: it lands at 10 s
    await dragClip(page, ids.clipA, 1, 3);
    await expect.poll(() => positions(page, ids.storylineId)).toEqual({
      [ids.clipA]: { track: ids.t2, start: 10 },
      [ids.clipB]: { track: ids.t2, start: 4 },
    });
    await expect(page.locator(`[data-clip-id="${ids.clipA}"]`)).toHaveCSS("left", "300px");
    await expect(page.getByTestId("lane").nth(0).getByTestId("clip")).toHaveCount(0);

    // dragged before the start of the first lane: it starts at 0 there
    await dragClip(page, ids.clipA, 0, -4);
    await expect.poll(() => positions(page, ids.storylineId)).toEqual({
      [ids.clipA]: { track: ids.t1, start: 0 },
      [ids.clipB]: { track: ids.t2, start: 4 },
    });
  });

  test("a mute or a drag that cannot be saved is undone", async ({ openApp, page }) => {
    await openApp();
    const ids = await seed(page, mkdtempSync(join(tmpdir(), "orvane-story-")));
    await openStoryline(page, ids.projectId);
    // the second track goes away behind the editor's back
    await page.evaluate((t2) => window.orvane.DeleteStorylineTrack(t2), ids.t2);
    await page.getByRole("button", { name: "Mute Track 2" }).click();
    await expect(page.getByText("Failed to mute track")).toBeVisible();
    await expect(page.getByRole("button", { name: "Mute Track 2" })).toHaveAttribute("aria-pressed", "false");
    await dragClip(page, ids.clipA, 1, 20);
    await expect(page.getByText("Failed to save clip positions")).toBeVisible();
    await expect(page.getByTestId("lane")).toHaveCount(1);
    await expect(page.locator(`[data-clip-id="${ids.clipA}"]`)).toHaveCSS("left", "0px");
    expect(await positions(page, ids.storylineId)).toEqual({ [ids.clipA]: { track: ids.t1, start: 0 } });
  });

  test("playback starts the clips under the playhead, not those of a muted track; keys drive the transport", async ({ openApp, page }) => {
    await openApp();
    const ids = await seed(page, mkdtempSync(join(tmpdir(), "orvane-story-")));
    // the second clip covers 1-7 s, so that both sound for a while from 1.5 s
    await page.evaluate(({ clipB, t2 }) => window.orvane.UpdateStorylineClipTrackAndPosition(clipB, t2, 1), ids);
    await openStoryline(page, ids.projectId);
    const sounding = () => page.evaluate(() => window.orvaneStoryline.sounding().sort());
    const ruler = await page.getByTestId("ruler").boundingBox();
    const both = [ids.clipA, ids.clipB].sort();

    await page.mouse.click(ruler.x + 1.5 * 30, ruler.y + 10);
    await expect(page.getByTestId("time")).toHaveText("1.50s / 120s");
    await page.getByRole("button", { name: "Play" }).click();
    await expect.poll(sounding).toEqual(both);
    await page.getByRole("button", { name: "Pause" }).click();
    await expect.poll(sounding).toEqual([]);

    // the mute is stored: a reopened editor shows it and plays accordingly
    const storedMute = () => page.evaluate(async ({ storylineId, t2 }) => (await window.orvane.GetStoryline(storylineId)).tracks.find((t) => t.id === t2).muted, ids);
    await page.getByRole("button", { name: "Mute Track 2" }).click();
    await expect(page.getByRole("button", { name: "Unmute Track 2" })).toHaveAttribute("aria-pressed", "true");
    await expect.poll(storedMute).toBe(true);
    await openStoryline(page, ids.projectId);
    await expect(page.getByRole("button", { name: "Unmute Track 2" })).toHaveAttribute("aria-pressed", "true");
    await page.mouse.click(ruler.x + 1.5 * 30, ruler.y + 10);
    await page.getByRole("button", { name: "Play" }).click();
    await expect.poll(sounding).toEqual([ids.clipA]);

    // keyboard: space pauses, End goes to the end, Home rewinds, + and - zoom by 10
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press(" ");
    await expect(page.getByRole("button", { name: "Play" })).toBeVisible();
    await expect.poll(sounding).toEqual([]);
    await page.keyboard.press("End");
    await expect(page.getByTestId("time")).toHaveText("120.00s / 120s");
    await page.keyboard.press("Home");
    await expect(page.getByTestId("time")).toHaveText("0.00s / 120s");
    await page.keyboard.press("+");
    await expect(page.locator(`[data-clip-id="${ids.clipB}"]`)).toHaveCSS("left", "40px");
    await page.keyboard.press("-");
    await page.keyboard.press("-");
    await expect(page.locator(`[data-clip-id="${ids.clipB}"]`)).toHaveCSS("left", "20px");

    // deleting a track stops and releases its clip's audio; the other plays on
    await page.getByRole("button", { name: "Unmute Track 2" }).click();
    await expect.poll(storedMute).toBe(false);
    await page.mouse.click(ruler.x + 1.5 * 20, ruler.y + 10);
    await page.getByRole("button", { name: "Play" }).click();
    await expect.poll(sounding).toEqual(both);
    await page.getByRole("button", { name: "Delete Track 2" }).click();
    await expect(page.getByTestId("lane")).toHaveCount(1);
    await expect.poll(sounding).toEqual([ids.clipA]);
  });

  test("new storyline, audio added through the picker, export through the save dialog", async ({ openApp, page }) => {
    const dir = mkdtempSync(join(tmpdir(), "orvane-story-"));
    const out = join(dir, "mix.wav");
    const { app } = await openApp({ env: { ORVANE_DIALOG_SCRIPT: writeDialogScript([{ path: out }]) } });
    // the export runs the runtime's ffmpeg; Debian's stands in for it
    const ffmpegDir = join(app.dataRoot(), "runtime", "ffmpeg");
    mkdirSync(ffmpegDir, { recursive: true });
    if (!existsSync(join(ffmpegDir, "ffmpeg"))) symlinkSync("/usr/bin/ffmpeg", join(ffmpegDir, "ffmpeg"));

    const wav = makeWav(dir, "voice.wav", 2);
    const projectId = await page.evaluate(async (wav) => {
      const p = await window.orvane.CreateProject("Export", "");
      await window.orvane.UploadAudio(p.id, wav);
      return p.id;
    }, wav);
    await page.goto(new URL(`/projects/${projectId}/storyline`, page.url()).href);
    await page.getByRole("button", { name: "New Storyline" }).click();
    const create = page.getByRole("dialog", { name: "New Storyline" });
    await create.getByPlaceholder("Storyline name").fill("   ");
    await create.getByPlaceholder("Storyline name").press("Enter");
    await expect(create).toBeVisible();
    await create.getByPlaceholder("Storyline name").fill("Radio play");
    await create.getByPlaceholder("Storyline name").press("Enter");
    await expect(page.getByTestId("storyline-name")).toHaveText("Radio play");
    await expect(page.getByTestId("lane")).toHaveCount(1);

    await page.getByRole("button", { name: "Add audio" }).click();
    const picker = page.getByRole("dialog", { name: "Select Reference Audio" });
    await picker.getByText("voice.wav").click();
    await picker.getByRole("button", { name: "Add Reference" }).click();
    await expect(page.getByTestId("lane")).toHaveCount(2);
    const clip = page.getByTestId("lane").nth(1).getByTestId("clip");
    await expect(clip).toHaveAttribute("aria-label", "voice.wav");
    // two seconds at 30 px/s
    await expect(clip).toHaveCSS("width", "60px");

    await page.getByRole("button", { name: "Export as WAV" }).click();
    await expect.poll(() => existsSync(out) && readFileSync(out).subarray(0, 4).toString(), { timeout: 30000 }).toBe("RIFF");
  });
});
