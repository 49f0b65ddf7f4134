import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { isAbsolute, join } from "node:path";

import { makeWav } from "../support/app.mjs";
import { expect, test } from "../support/fixtures.mjs";

// Opening a FIFO for reading waits for a writer. A stored recording that became one must not
// hold a server thread, or the quit signal would wait on it for ever.
test("a stored recording replaced by a FIFO is refused, and SIGTERM still ends the process", async ({ openApp }) => {
  const dir = mkdtempSync(join(tmpdir(), "orvane-e2e-fifo-"));
  try {
    const wav = makeWav(dir, "take.wav");
    const { app, page } = await openApp();
    const audio = await page.evaluate(async (path) => {
      const project = await window.orvane.CreateProject("Fifo", "");
      return window.orvane.UploadAudio(project.id, path);
    }, wav);
    const stored = isAbsolute(audio.path) ? audio.path : join(app.dataRoot(), audio.path);
    rmSync(stored);
    execFileSync("mkfifo", [stored]);

    const status = await page.evaluate(async (id) => {
      const abort = new AbortController();
      const timer = setTimeout(() => abort.abort(), 10000);
      try {
        return (await fetch(`/audio/${id}`, { signal: abort.signal })).status;
      } catch {
        return "no answer";
      } finally {
        clearTimeout(timer);
      }
    }, audio.id);
    expect(status).toBe(404);

    app.child.kill("SIGTERM");
    const ended = await app.exited;
    expect(ended, app.stderr()).toEqual({ code: 0, signal: null });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
