import { expect, test } from "../support/fixtures.mjs";
import { writeDialogScript } from "../support/app.mjs";

test("the token URL opens the front-end with a session cookie", async ({ openApp, context }) => {
  const { page, launch } = await openApp();
  expect(new URL(page.url()).search).toBe("");
  await expect(page.locator("#splash")).toHaveCount(0);
  const cookies = await context.cookies(launch.origin);
  // Named after the port: browsers would let another instance on this host overwrite it.
  const session = cookies.find((c) => c.name === `orvane_session_${new URL(launch.origin).port}`);
  expect(session).toMatchObject({ httpOnly: true, sameSite: "Strict" });
  expect(await page.evaluate(() => document.cookie)).not.toContain("orvane_session_");
});

test("bound calls resolve with results and reject with the error text", async ({ openApp }) => {
  const script = writeDialogScript([{ paths: ["/music/a.wav", "/music/b.mp3"] }, { cancel: true }]);
  const { page } = await openApp({ env: { ORVANE_DIALOG_SCRIPT: script } });
  const got = await page.evaluate(async () => {
    const o = window.orvane;
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    return {
      picked: await settle(o.OpenAudioFilesDialog()),
      cancelled: await settle(o.OpenAudioFilesDialog()),
      wrongType: await settle(o.OpenURL(5)),
      unknown: await settle(o.call("NoSuchOperation")),
    };
  });
  expect(got).toEqual({
    picked: { ok: ["/music/a.wav", "/music/b.mp3"] },
    cancelled: { ok: null },
    wrongType: { err: "OpenURL: argument 1: expected a text, got number" },
    unknown: { err: "unknown operation: NoSuchOperation" },
  });
});

test("events reach onEvent listeners in order, the drop channel included", async ({ openApp }) => {
  const { page } = await openApp();
  await page.evaluate(() => {
    window.__got = [];
    window.orvane.onEvent("e2e_channel", (p) => window.__got.push(p));
    window.orvane.onEvent("files-dropped", (p) => window.__got.push(p));
  });
  await page.waitForFunction(() => window.orvane.eventsConnected(), null, { timeout: 30000 });
  await page.evaluate(async () => {
    for (let i = 0; i < 3; i++) await window.orvane.call("TestEmitEvent", "e2e_channel", { n: i });
    await window.orvane.call("TestEmitEvent", "files-dropped", { paths: ["/home/u/take1.wav"], x: 10, y: 10 });
  });
  await page.waitForFunction(() => window.__got.length === 4, null, { timeout: 30000 });
  expect(await page.evaluate(() => window.__got)).toEqual([
    { n: 0 },
    { n: 1 },
    { n: 2 },
    { paths: ["/home/u/take1.wav"], x: 10, y: 10 },
  ]);
});

test("a page of another origin cannot call the bridge", async ({ openApp, context }) => {
  const { launch } = await openApp();
  const other = await context.newPage();
  await other.goto("about:blank");
  const status = await other.evaluate(async (origin) => {
    try {
      const r = await fetch(`${origin}/bridge/call/OpenURL`, { method: "POST", body: '["x"]', mode: "no-cors" });
      return r.type;
    } catch (e) {
      return String(e);
    }
  }, launch.origin);
  // An opaque answer tells the page nothing; the server refused it (checked in the C++ suite).
  expect(status === "opaque" || status.includes("Failed"), status).toBe(true);
});
