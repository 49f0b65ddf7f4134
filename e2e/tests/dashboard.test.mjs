import { expect, test } from "../support/fixtures.mjs";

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
