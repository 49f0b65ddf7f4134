import { test as base, expect } from "@playwright/test";
import { rmSync } from "node:fs";
import { lockFixedPorts, prepareHome, startApp, startFakeTTS } from "./app.mjs";

// openApp({ env, state }) starts one application for the test (its own data folder, events and
// dialog answers), opens the token URL in the test's page and waits for the frame; visit(path)
// opens one of its routes. Every application started is stopped after the test and must exit 0.
// fixedPorts: the application will start the real AI services, which listen on their fixed
// ports, so it waits for any other such application to be stopped first.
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
    await use(async ({ env = {}, state, open = true, fixedPorts = false } = {}) => {
      const unlock = fixedPorts ? await lockFixedPorts() : () => {};
      const home = state ? await prepareHome(state) : undefined;
      const app = startApp({ env, home });
      started.push({ app, home, unlock });
      const launch = await app.ready;
      if (open) {
        await page.goto(launch.url);
        await page.getByTestId("app-frame").waitFor({ timeout: 30000 });
      }
      // Client-side routes load the document too; the session cookie is already set.
      const visit = (path) => page.goto(`${launch.origin}${path}`);
      return { app, launch, page, visit };
    });
    for (const { app, home, unlock } of started) {
      const status = await app.stop();
      unlock();
      if (home) rmSync(home, { recursive: true, force: true });
      expect(status.code, `orvane exited with ${JSON.stringify(status)}; stderr:\n${app.stderr()}`).toBe(0);
    }
  },
});

export { expect };
