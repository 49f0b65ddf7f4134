import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { makeEpub } from "../support/epub.mjs";
import { ttsInstalled, writeDialogScript } from "../support/app.mjs";
import { expect, test } from "../support/fixtures.mjs";

const toast = (page, text) => page.locator("[data-sonner-toast]").filter({ hasText: text });

// Drops the EPUB (Base64) on the page's drop area as a file from the desktop would arrive.
async function dropEpub(page, epub) {
  const dataTransfer = await page.evaluateHandle((b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], "salt.epub", { type: "application/epub+zip" }));
    return dt;
  }, epub);
  await page.getByTestId("book-drop").dispatchEvent("drop", { dataTransfer });
}

test("books: an EPUB dropped on the page becomes a book with its chapters, and gets a narrator from the library", async ({ openApp }) => {
  const dir = mkdtempSync(join(tmpdir(), "orvane-e2e-books-"));
  try {
    const epub = makeEpub(dir).toString("base64");
    const { page, visit } = await openApp();
    const { project, voice } = await page.evaluate(async () => {
      const o = window.orvane;
      const voice = await o.CreateVoice({ name: "Warm narrator", mode: "design", language: "en", description: "A warm, calm narrator." });
      return { project: await o.CreateProject("Audiobooks", ""), voice };
    });
    await visit(`/projects/${project.id}/books`);
    await expect(page.getByRole("link", { name: "Books" })).toBeVisible();

    await dropEpub(page, epub);
    await expect(toast(page, 'Imported "The Salt Road": 3 chapters')).toBeVisible();
    await expect(page.getByTestId("book-title")).toHaveText("The Salt Road");
    const chapters = page.getByRole("listbox", { name: "Chapters" }).getByRole("option");
    await expect(chapters).toHaveCount(3);
    await expect(chapters.nth(0)).toHaveAttribute("aria-label", "I. Departure");
    await expect(chapters.nth(2)).toHaveAttribute("aria-label", "III. Home");
    await expect(chapters.nth(0)).toContainText("Not rendered");
    await expect(page.getByRole("img", { name: "Cover" })).toBeVisible();
    await expect.poll(() => page.getByRole("img", { name: "Cover" }).evaluate((img) => img.naturalWidth)).toBe(8);

    // The chapter as it will be spoken: no script, no footnote mark, the entity decoded.
    await chapters.nth(0).click();
    const spoken = page.getByLabel("Chapter as spoken");
    await expect(spoken).toContainText("Tom & Jerry left at dawn.");
    await expect(spoken).toContainText("The road was long.");
    await expect(spoken).not.toContainText("never read");

    // The narrator comes from the library.
    await page.getByRole("button", { name: "Narrator" }).click();
    await page.getByRole("menuitemradio", { name: "Warm narrator (design)" }).click();
    await expect(page.getByRole("button", { name: "Narrator" })).toHaveText("Warm narrator (design)");
    const books = await page.evaluate((id) => window.orvane.call("ListBooks", id), project.id);
    expect(books).toHaveLength(1);
    const book = await page.evaluate((id) => window.orvane.call("GetBook", id), books[0].id);
    expect(book.voice).toMatchObject({ voice_id: voice.id, mode: "design", instruct: "A warm, calm narrator." });
    expect(book.author).toBe("Mara Quill");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// The whole way from a manuscript to a book file: the dropped EPUB rendered with the stand-in
// speech service, exported as an M4B through the save dialog while the page shows the export's
// steps, its report as a table, and a file whose chapters ffprobe reads with their titles.
test("books: a dropped EPUB rendered with its narrator and exported as an M4B with its chapters", async ({ openApp, fakeTTS }) => {
  test.setTimeout(180_000);
  const dir = mkdtempSync(join(tmpdir(), "orvane-e2e-books-"));
  try {
    const epub = makeEpub(dir).toString("base64");
    const out = join(dir, "out", "The Salt Road.m4b");
    const route = { status: 200, steps: [{ json: { type: "progress", progress: 50, message: "Generating" } }, { result_wav: { rate: 24000, ms_per_char: 60 } }] };
    const tts = await fakeTTS({ health: [200], routes: { "/design": route } });
    const { page, visit } = await openApp({
      env: { ORVANE_QWEN_URL: tts.url, ORVANE_DIALOG_SCRIPT: writeDialogScript([{ path: out }]) },
      state: ttsInstalled,
    });
    const project = await page.evaluate(async () => {
      const o = window.orvane;
      await o.CreateVoice({ name: "Warm narrator", mode: "design", language: "en", description: "A warm, calm narrator." });
      return o.CreateProject("Audiobooks", "");
    });
    await visit(`/projects/${project.id}/books`);
    await dropEpub(page, epub);
    await expect(toast(page, 'Imported "The Salt Road": 3 chapters')).toBeVisible();
    await page.getByRole("button", { name: "Narrator" }).click();
    await page.getByRole("menuitemradio", { name: "Warm narrator (design)" }).click();
    await expect(page.getByRole("button", { name: "Narrator" })).toHaveText("Warm narrator (design)");

    await page.getByRole("button", { name: "Render all" }).click();
    await expect(toast(page, "3 chapters queued")).toBeVisible();
    const chapters = page.getByRole("listbox", { name: "Chapters" }).getByRole("option");
    for (let i = 0; i < 3; i++) await expect(chapters.nth(i)).toHaveAttribute("data-state", "rendered", { timeout: 60_000 });
    const spoken = tts
      .requests()
      .filter((r) => r.method === "POST")
      .map((r) => Buffer.from(r.parts.find((p) => p.name === "text").data_b64, "base64").toString());
    // Each chapter in one request, its heading spoken first.
    expect(spoken).toEqual(["One\n\nTom & Jerry left at dawn.\n\nThe road was long.", "Two\n\nThe inn was warm.", "Three\n\nHome at last."]);

    // Every text the progress line shows while the export runs.
    await page.evaluate(() => {
      window.exportStages = [];
      new MutationObserver(() => {
        const line = document.querySelector('[data-testid="book-export-progress"] p')?.textContent;
        if (line && window.exportStages.at(-1) !== line) window.exportStages.push(line);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.getByRole("button", { name: "Export", exact: true }).click();
    await expect(page.getByTestId("book-report-summary")).toHaveText(`Levels as generated; written to ${out}`, { timeout: 60_000 });
    await expect(page.getByTestId("book-export-progress")).toHaveCount(0);
    const stages = await page.evaluate(() => window.exportStages);
    expect(stages.some((s) => /^(Mastering chapter [123] of 3|Writing the book file|Measuring the book file) \(\d+ %\)$/.test(s)), stages.join(" | ")).toBe(true);
    const rows = page.getByTestId("book-report-row");
    await expect(rows).toHaveCount(3);
    await expect(rows.nth(1)).toContainText("II. The Inn");
    for (let i = 0; i < 3; i++) await expect(rows.nth(i).getByRole("cell").last()).toHaveText("Pass");

    const probe = JSON.parse(execFileSync("ffprobe", ["-v", "error", "-print_format", "json", "-show_chapters", out]).toString());
    expect(probe.chapters.map((c) => c.tags.title)).toEqual(["I. Departure", "II. The Inn", "III. Home"]);
    // Each chapter as long as its text at 60 ms a character.
    const lengths = probe.chapters.map((c) => Number(c.end_time) - Number(c.start_time));
    spoken.map((t) => t.length).forEach((chars, i) => expect(lengths[i]).toBeCloseTo((chars * 60) / 1000, 1));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
