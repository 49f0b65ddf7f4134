import { expect, test } from "../support/fixtures.mjs";

// The qwen plugin installed over an installed runtime; its service is the scripted stand-in.
const ttsState = { plugins: { qwen: { installed: true, enabled: true } }, runtime: true };

const DIALOGUE = "Anna: Good morning.\nBen: Is the train late?\nAnna: It is.\n";

// Picks an option of one of the view's choice menus, named by its button.
async function choose(page, menu, option) {
  await page.getByRole("button", { name: menu, exact: true }).click();
  await page.getByRole("menuitemradio", { name: option, exact: true }).click();
  await expect(page.getByRole("button", { name: menu, exact: true })).toHaveText(option);
}

test("a pasted dialogue gets its cast, is generated line by line and opens as a storyline", async ({ openApp, fakeTTS, page }) => {
  const answer = {
    status: 200,
    steps: [{ json: { type: "progress", progress: 50, message: "Generating" } }, { result_wav_text: "RIFF fake audio" }],
  };
  const tts = await fakeTTS({ health: [200], routes: { "/custom": answer, "/design": answer } });
  await openApp({ env: { ORVANE_QWEN_URL: tts.url }, state: ttsState });
  await page.waitForFunction(() => window.orvane.eventsConnected());
  const projectId = await page.evaluate(async () => (await window.orvane.CreateProject("Station", "")).id);
  await page.goto(new URL(`/projects/${projectId}/script`, page.url()).href);
  await expect(page.getByRole("heading", { name: "Script", exact: true })).toBeVisible();

  await page.getByLabel("Script name").fill("Morning");
  await page.getByLabel("Script text").fill(DIALOGUE);
  await expect(page.getByText("3 lines, 2 speakers (dialogue)")).toBeVisible();
  await page.getByRole("button", { name: "Create script" }).click();

  // Generating before the cast has voices is refused with the back-end's words.
  await page.getByRole("button", { name: "Generate", exact: true }).click();
  await expect(page.getByText("no voice for speaker 'Anna'")).toBeVisible();

  const anna = page.locator('[data-speaker="Anna"]');
  await choose(page, `Preset for Anna`, "Ryan");
  await anna.getByRole("button", { name: "Save voice" }).click();
  await expect(anna.getByText("custom", { exact: true })).toBeVisible();

  // A voice is tried on its speaker's first line as an ordinary generation job.
  await anna.getByRole("button", { name: "Preview" }).click();
  await expect(page.locator("[data-sonner-toast]").filter({ hasText: "Previewing Anna" })).toBeVisible();
  const posts = () => tts.requests().filter((r) => r.method === "POST");
  await expect.poll(() => posts().length).toBe(1);
  const fields = Object.fromEntries(posts()[0].parts.map((p) => [p.name, Buffer.from(p.data_b64, "base64").toString()]));
  expect(posts()[0].path).toBe("/custom");
  expect(fields).toMatchObject({ text: "Good morning.", speaker: "Ryan" });

  const ben = page.locator('[data-speaker="Ben"]');
  await choose(page, "Mode for Ben", "Designed voice");
  await ben.getByLabel("Description for Ben").fill("A tired commuter with a low voice.");
  await ben.getByRole("button", { name: "Save voice" }).click();
  await expect(ben.getByText("design", { exact: true })).toBeVisible();

  await page.getByRole("button", { name: "Generate", exact: true }).click();
  await expect(page.getByText("(3/3 done)")).toBeVisible({ timeout: 60000 });
  const rows = page.getByRole("grid", { name: "Script lines" }).getByRole("row");
  await expect(rows).toHaveCount(3);
  await expect(rows.nth(1)).toContainText("Is the train late?");
  await expect(rows.nth(1)).toContainText("completed");

  // Up and down move between lines.
  await page.getByRole("grid", { name: "Script lines" }).focus();
  await page.keyboard.press("ArrowDown");
  await expect(rows.nth(1)).toHaveAttribute("aria-selected", "true");
  await page.keyboard.press("ArrowUp");
  await expect(rows.nth(0)).toHaveAttribute("aria-selected", "true");

  // The storyline was built: one track per speaker, a clip per line.
  await page.getByRole("button", { name: "Open storyline" }).click();
  await expect(page).toHaveURL(new RegExp(`/projects/${projectId}/storyline\\?open=`));
  await expect(page.getByTestId("storyline-name")).toHaveText("Morning");
  const script = await page.evaluate(async (p) => {
    const [s] = await window.orvane.ListScripts(p);
    return window.orvane.GetStoryline(s.storyline_id);
  }, projectId);
  expect(script.tracks.length).toBe(2);
  expect(script.tracks.reduce((n, t) => n + (t.clips?.length ?? 0), 0)).toBe(3);
});

test("the newest script opens on entry, a script of ten thousand lines draws a screenful, and the form stays reachable", async ({ openApp, page }) => {
  await openApp();
  const projectId = await page.evaluate(async () => (await window.orvane.CreateProject("Long", "")).id);
  await page.evaluate(async (p) => {
    await window.orvane.CreateScript(p, "Short", "Anna: Hello.\nBen: Hi.", "");
    const text = Array.from({ length: 10000 }, (_, i) => `${i % 2 ? "Anna" : "Ben"}: line ${i + 1}`).join("\n");
    await window.orvane.CreateScript(p, "Long", text, "");
  }, projectId);
  await page.goto(new URL(`/projects/${projectId}/script`, page.url()).href);
  const grid = page.getByRole("grid", { name: "Script lines" });
  await expect(grid).toHaveAttribute("aria-rowcount", "10000", { timeout: 60000 });
  await expect(page.getByRole("button", { name: "Open script" })).toHaveText("Long (10000 lines)");
  await expect(page.getByRole("button", { name: "Create script" })).toHaveCount(0);
  expect(await grid.getByRole("row").count()).toBeLessThan(40);
  await grid.evaluate((el) => (el.scrollTop = el.scrollHeight));
  await expect(grid.locator('[data-index="10000"]')).toContainText("line 10000");

  await choose(page, "Open script", "New script…");
  await expect(page.getByRole("button", { name: "Create script" })).toBeDisabled();
  await expect(grid).toHaveCount(0);
  await choose(page, "Open script", "Short (2 lines)");
  await expect(grid).toHaveAttribute("aria-rowcount", "2");
  await expect(grid.getByRole("row").nth(1)).toContainText("Hi.");
});
