import { test as base, expect } from "@playwright/test";
import { rmSync } from "node:fs";
import { prepareHome, startApp, startFakeTTS } from "./app.mjs";

// openApp({ env, state }) starts one application for the test (its own data folder, events and
// dialog answers), opens the token URL in the test's page and waits for the frame; visit(path)
// opens one of its routes. Every application started is stopped after the test and must exit 0.
// fakeTTS(script) starts the scripted stand-in TTS service for the test and stops it afterwards.
export const test = base.extend({
  fakeTTS: async ({}, use) => {
    const started = [];
    await use(async (script) => {
      const service = await startFakeTTS(script);
      started.push(service);
      return service;
    });
    for (const service of started) service.stop();
  },
  openApp: async ({ page }, use) => {
    const started = [];
    await use(async ({ env = {}, state, open = true } = {}) => {
      const home = state ? await prepareHome(state) : undefined;
      const app = startApp({ env, home });
      started.push({ app, home });
      const launch = await app.ready;
      if (open) {
        await page.goto(launch.url);
        await page.getByTestId("app-frame").waitFor({ timeout: 30000 });
      }
      // Client-side routes load the document too; the session cookie is already set.
      const visit = (path) => page.goto(`${launch.origin}${path}`);
      return { app, launch, page, visit };
    });
    for (const { app, home } of started) {
      const status = await app.stop();
      if (home) rmSync(home, { recursive: true, force: true });
      expect(status.code, `orvane exited with ${JSON.stringify(status)}; stderr:\n${app.stderr()}`).toBe(0);
    }
  },
});

export { expect };
