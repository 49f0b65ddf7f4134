import { existsSync, mkdtempSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { writeDialogScript } from "../support/app.mjs";
import { expect, test } from "../support/fixtures.mjs";

// Plugin rows as the database holds them, over an installed runtime whose services answer their
// health checks, so that no installation or start-up gate stands in front of the dashboard.
const rows = (whisper, qwen, settings = {}) => ({ plugins: { whisper, qwen }, settings, runtime: true });
const on = { installed: true, enabled: true };
const off = { installed: true, enabled: false };
const absent = { installed: false, enabled: false };

test("dashboard without installed plugins asks for both, and Setup leads to the plugins view", async ({ openApp }) => {
  const { page } = await openApp();
  const main = page.getByRole("main");
  await expect(main.getByText("Whisper Required")).toBeVisible();
  await expect(main.getByText("Qwen Required")).toBeVisible();
  await expect(main.getByText("Projects", { exact: true })).toHaveCount(0);
  await expect(page.getByRole("navigation", { name: "Workspace" })).toContainText("No project selected");
  await main.getByRole("button", { name: "Setup" }).first().click();
  await expect(page).toHaveURL(/\/system\/plugins$/);
  await expect(page.getByRole("link", { name: "Plugins" })).toHaveAttribute("aria-current", "page");
});

// Each face from the plugin rows and settings the application reads from its database.
const faces = [
  {
    name: "a disabled Whisper hides the projects until it is enabled",
    state: rows(off, on, { qwen_models_downloaded: "1" }),
    shown: ["Whisper Required", "installed but not enabled"],
    hidden: ["Qwen Required", "Projects", "Models missing"],
    tint: { card: "Whisper Required", cls: /amber/ },
    // Enabled through the real operation, the next visit lists the projects.
    async then(page, main) {
      await page.evaluate(() => window.orvane.EnablePlugin("whisper"));
      await page.reload();
      await expect(main.getByText("No projects created yet")).toBeVisible();
      await expect(main.getByText("Whisper Required")).toHaveCount(0);
    },
  },
  {
    name: "Qwen not installed asks for Qwen only, with the not-installed tint",
    state: rows(on, absent),
    shown: ["Qwen Required", "generates speech"],
    hidden: ["Whisper Required", "Projects", "Models missing"],
    tint: { card: "Qwen Required", cls: /slate/ },
  },
  {
    name: "both enabled without downloaded models asks for the download; no Windows card on Linux",
    state: rows(on, on, { qwen_models_downloaded: "0" }),
    shown: ["Models missing"],
    hidden: ["Administrator required (Windows)", "Whisper Required", "Qwen Required", "Projects"],
    next: { button: "Download", url: /\/system\/settings$/ },
  },
  {
    name: "both enabled with the models lists the projects",
    state: rows(on, on, { qwen_models_downloaded: "1" }),
    shown: ["Projects", "No projects created yet"],
    hidden: ["Whisper Required", "Qwen Required", "Models missing"],
  },
];

for (const face of faces) {
  test(`dashboard face: ${face.name}`, async ({ openApp }) => {
    const { page } = await openApp({ state: face.state });
    const main = page.getByRole("main");
    for (const text of face.shown) await expect(main.getByText(text, { exact: false }).first()).toBeVisible();
    for (const text of face.hidden) await expect(main.getByText(text, { exact: true })).toHaveCount(0);
    if (face.tint) {
      const card = main.locator("div.rounded-xl", { has: page.getByRole("heading", { name: face.tint.card }) });
      await expect(card).toHaveClass(face.tint.cls);
    }
    if (face.next) {
      await main.getByRole("button", { name: face.next.button }).click();
      await expect(page).toHaveURL(face.next.url);
    }
    if (face.then) await face.then(page, main);
  });
}

test("dashboard face: a Windows browser also gets the administrator card", async ({ openApp, browser }) => {
  const { launch } = await openApp({ state: rows(on, on), open: false });
  const context = await browser.newContext({ userAgent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120 Safari/537.36" });
  try {
    const page = await context.newPage();
    await page.goto(launch.url);
    const main = page.getByRole("main");
    await expect(main.getByText("Administrator required (Windows)")).toBeVisible({ timeout: 30000 });
    await expect(main.getByText("Models missing")).toBeVisible();
  } finally {
    await context.close();
  }
});

test("projects: a new project opens its voice design view and the switcher lists it; back up, delete, import", async ({ openApp }) => {
  const dir = mkdtempSync(join(tmpdir(), "orvane-e2e-backup-"));
  const archive = join(dir, "Narration backup.zip");
  // The save dialog of a cancelled backup and of a backup, then the open dialogs of two imports.
  const script = writeDialogScript([{ cancel: true }, { path: archive }, { path: archive }, { path: archive }]);
  const { page } = await openApp({ env: { ORVANE_DIALOG_SCRIPT: script }, state: rows(on, on, { qwen_models_downloaded: "1" }) });
  const main = page.getByRole("main");
  await expect(main.getByText("No projects created yet")).toBeVisible();

  const dialog = page.getByRole("dialog", { name: "New Project" });
  // A click that lands while the dashboard is still settling its first data can be lost on a
  // loaded machine; the dialog is what the click is for, so it is asked for until it shows.
  await expect(async () => {
    if (!(await dialog.isVisible())) await main.getByRole("button", { name: "New project" }).click();
    await expect(dialog).toBeVisible({ timeout: 2000 });
  }).toPass({ timeout: 30000 });
  await expect(dialog).toContainText("Enter a name for your new voice project.");
  const name = dialog.getByRole("textbox", { name: "Project name" });
  // A blank name does nothing.
  await name.fill("   ");
  await name.press("Enter");
  await expect(dialog).toBeVisible();
  await name.fill("Narration");
  await name.press("Enter");
  await expect(dialog).toHaveCount(0);
  await expect(page).toHaveURL(/\/projects\/[0-9a-f-]{36}\/generation$/);
  const id = page.url().match(/\/projects\/([^/]+)\//)[1];
  await expect(page.getByRole("heading", { name: "Voice Design" })).toBeVisible();
  await expect(page.getByRole("textbox", { name: "Title" })).toHaveValue(/^Narration_[a-z0-9]{8}$/);
  await expect(page.getByTestId("switcher-name")).toHaveText("Narration");
  await expect(page.getByRole("link", { name: "Voice Design" })).toHaveAttribute("aria-current", "page");
  await page.getByRole("button", { name: "Switch project" }).click();
  await expect(page.getByRole("menuitem", { name: "Narration" })).toBeVisible();
  await page.keyboard.press("Escape");

  // Back to the dashboard within the page: the logo link.
  await page.getByRole("link", { name: "Dashboard" }).click();
  const cards = main.getByRole("list", { name: "Projects" }).getByRole("listitem");
  await expect(cards).toHaveCount(1);
  await expect(cards.first()).toContainText(`ID: ${id}`);
  // A cancelled save dialog makes no backup and says nothing.
  const cancelled = page.waitForResponse((r) => r.url().endsWith("/bridge/call/ExportProjectBackup"));
  await cards.first().getByRole("button", { name: "Back up" }).click();
  expect(await (await cancelled).json()).toEqual({ result: false });
  await page.waitForTimeout(300);
  await expect(page.locator("[data-sonner-toast]")).toHaveCount(0);
  expect(existsSync(archive)).toBe(false);
  await cards.first().getByRole("button", { name: "Back up" }).click();
  await expect(page.getByText("Backup created")).toBeVisible();
  expect(existsSync(archive) && statSync(archive).size > 0).toBe(true);

  // Cancelling the confirmation keeps the project; confirming deletes it.
  await cards.first().getByRole("button", { name: "Delete" }).click();
  const confirm = page.getByRole("dialog", { name: 'Delete project "Narration"?' });
  await expect(confirm).toContainText("This project and all associated data will be permanently deleted. This action cannot be undone.");
  await confirm.getByRole("button", { name: "Cancel" }).click();
  await expect(confirm).toHaveCount(0);
  await expect(cards).toHaveCount(1);
  await cards.first().getByRole("button", { name: "Delete" }).click();
  await confirm.getByRole("button", { name: "Confirm" }).click();
  await expect(page.getByText("Project deleted")).toBeVisible();
  await expect(main.getByText("No projects created yet")).toBeVisible();
  expect((await page.evaluate(() => window.orvane.ListProjects())) ?? []).toEqual([]);
  // The deleted project was the active one: the sidebar lets go of it.
  await expect(page.getByTestId("switcher-name")).toHaveText("Dashboard");
  await expect(page.getByRole("navigation", { name: "Workspace" })).toContainText("No project selected");

  // The archive brings the project back; the same archive again fails, since the project exists.
  await main.getByRole("button", { name: "Import backup" }).click();
  await expect(page.getByText("Project imported")).toBeVisible();
  await expect(cards).toHaveCount(1);
  await expect(cards.first()).toContainText("Narration");
  await main.getByRole("button", { name: "Import backup" }).click();
  await expect(page.getByText("Import failed")).toBeVisible();
  await expect(page.getByText("project already exists")).toHaveCount(0);
  await expect(cards).toHaveCount(1);

  // Opening the card makes it active and opens its voice design view.
  await cards.first().click();
  await expect(page).toHaveURL(/\/generation$/);
  await expect(page.getByTestId("switcher-name")).toHaveText("Narration");
});
