import { defineConfig } from "@playwright/test";
import { cpus } from "node:os";

// Browser tests against the real executable in browser mode, in Debian's chromium.
export default defineConfig({
  testDir: "tests",
  testMatch: "**/*.test.mjs",
  outputDir: process.env.ORVANE_E2E_OUT || "test-results",
  workers: Math.max(1, Math.min(2, cpus().length)),
  fullyParallel: true,
  timeout: 120_000,
  expect: { timeout: 20_000 },
  reporter: [["list"]],
  use: {
    browserName: "chromium",
    viewport: { width: 1280, height: 800 },
    launchOptions: {
      executablePath: "/usr/bin/chromium",
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--autoplay-policy=no-user-gesture-required"],
    },
    trace: "retain-on-failure",
    screenshot: "only-on-failure",
    actionTimeout: 20_000,
  },
});
