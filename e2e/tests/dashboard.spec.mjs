import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { readyState, writeDialogScript } from "../support/app.mjs";
import { expect, test } from "../support/fixtures.mjs";

const faces = [
  {
    name: "nothing installed: both plugins required",
    state: { plugins: {} },
    shown: ["Whisper Required", "Qwen Required"],
    hidden: ["Projects", "Models missing"],
  },
  {
    name: "whisper installed but disabled hides the projects",
    state: { plugins: { whisper: { installed: true, enabled: false }, qwen: { installed: true, enabled: true } }, settings: { qwen_models_downloaded: "1" } },
    shown: ["Whisper Required", "installed but not enabled"],
    hidden: ["Qwen Required", "Projects"],
  },
  {
    name: "plugins ready, models not downloaded",
    state: { plugins: readyState.plugins, settings: { qwen_models_downloaded: "0" } },
    shown: ["Models missing"],
    // Only a Windows user agent sees the administrator card.
    hidden: ["Administrator required (Windows)", "Projects", "Qwen Required"],
  },
  {
    name: "everything ready: the project list",
    state: readyState,
    shown: ["Projects", "No projects created yet"],
    hidden: ["Whisper Required", "Models missing"],
  },
];

for (const face of faces) {
  test(`dashboard face: ${face.name}`, async ({ openApp }) => {
    const { page } = await openApp({ state: face.state });
    const main = page.getByRole("main");
    for (const text of face.shown) await expect(main.getByText(text, { exact: false }).first()).toBeVisible();
    for (const text of face.hidden) await expect(main.getByText(text, { exact: true })).toHaveCount(0);
  });
}

test("a Setup button leads to the plugins view", async ({ openApp }) => {
  const { page } = await openApp({ state: { plugins: {} } });
  await page.getByRole("button", { name: "Setup" }).first().click();
  await expect(page).toHaveURL(/\/system\/plugins$/);
});

test("create a project from the keyboard: it opens voice design and the sidebar shows it", async ({ openApp }) => {
  const { page } = await openApp({ state: readyState });
  await page.getByRole("button", { name: "New project" }).click();
  const dialog = page.getByRole("dialog", { name: "New Project" });
  // A blank name does nothing.
  await dialog.getByPlaceholder("Project name").fill("   ");
  await dialog.getByPlaceholder("Project name").press("Enter");
  await expect(dialog).toBeVisible();
  await dialog.getByPlaceholder("Project name").fill("Radio Play");
  await dialog.getByPlaceholder("Project name").press("Enter");
  await expect(dialog).toBeHidden();
  await expect(page).toHaveURL(/\/projects\/[0-9a-f-]{36}\/generation$/);
  const sidebar = page.getByRole("complementary", { name: "Sidebar" });
  await expect(sidebar.getByTestId("switcher-name")).toHaveText("Radio Play");
  await expect(sidebar.getByRole("link", { name: "Voice Design" })).toHaveAttribute("aria-current", "page");
  const workspace = sidebar.getByRole("navigation", { name: "Workspace" }).getByRole("link");
  await expect(workspace).toHaveText(["Storyline", "Voice Design", "Voice Clone", "Preset Voices", "Reference Library", "Generated Voices"]);

  // The switcher lists it too, and the dashboard has it as a card.
  await sidebar.getByRole("button", { name: "Switch project" }).click();
  await expect(page.getByRole("menuitem", { name: "Radio Play" })).toBeVisible();
  await page.keyboard.press("Escape");
  await sidebar.getByRole("link", { name: "Dashboard" }).click();
  await expect(page.getByRole("list", { name: "Projects" }).getByText("Radio Play")).toBeVisible();
});

test("back up, import and delete a project with their toasts", async ({ openApp }) => {
  const dir = mkdtempSync(join(tmpdir(), "orvane-e2e-backup-"));
  const zip = join(dir, "radio.zip");
  // Save dialog of the backup, open dialog of the import, then a cancelled import.
  const script = writeDialogScript([{ path: zip }, { path: zip }, { cancel: true }]);
  const { page } = await openApp({ state: readyState, env: { ORVANE_DIALOG_SCRIPT: script } });
  await page.evaluate(() => window.orvane.CreateProject("Radio", ""));
  await page.reload();
  const cards = page.getByRole("list", { name: "Projects" }).getByRole("listitem");
  await expect(cards).toHaveCount(1);

  await cards.first().getByRole("button", { name: "Back up" }).click();
  await expect(page.getByText("Backup created")).toBeVisible();

  await cards.first().getByRole("button", { name: "Delete" }).click();
  const confirm = page.getByRole("dialog", { name: 'Delete project "Radio"?' });
  await expect(confirm).toContainText("This project and all associated data will be permanently deleted.");
  await confirm.getByRole("button", { name: "Confirm" }).click();
  await expect(page.getByText("Project deleted")).toBeVisible();
  await expect(page.getByText("No projects created yet")).toBeVisible();

  await page.getByRole("button", { name: "Import backup" }).click();
  await expect(page.getByText("Project imported")).toBeVisible();
  await expect(cards).toHaveCount(1);
  await expect(cards.first()).toContainText("Radio");

  // A cancelled import changes nothing and says nothing.
  await page.getByRole("button", { name: "Import backup" }).click();
  await page.waitForTimeout(500);
  await expect(page.getByText("Import failed")).toHaveCount(0);
  await expect(cards).toHaveCount(1);

  // A project's deletion that the back-end refuses shows the failure toast.
  await page.evaluate(async () => {
    const [p] = await window.orvane.ListProjects();
    await window.orvane.DeleteProject(p.id);
  });
  await cards.first().getByRole("button", { name: "Delete" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
  await expect(page.getByText("Delete failed")).toBeVisible();
});
