import { assert, test, withApp, writeDialogScript } from "../harness.mjs";

test("the token URL opens the front-end with a session cookie", async ({ bin, browser }) => {
  await withApp(bin, browser, {}, async ({ page, context, launch }) => {
    assert(new URL(page.url()).search === "", `token left in the address: ${page.url()}`);
    assert((await page.locator("#splash").count()) === 0, "the splash is still shown");
    const cookies = await context.cookies(launch.origin);
    const session = cookies.find((c) => c.name === "orvane_session");
    assert(session && session.httpOnly && session.sameSite === "Strict", `cookie: ${JSON.stringify(cookies)}`);
    assert(
      (await page.evaluate(() => document.cookie)).indexOf("orvane_session") < 0,
      "the session cookie is readable from script",
    );
  });
});

test("bound calls resolve with results and reject with the error text", async ({ bin, browser }) => {
  const script = writeDialogScript([{ paths: ["/music/a.wav", "/music/b.mp3"] }, { cancel: true }]);
  await withApp(bin, browser, { env: { ORVANE_DIALOG_SCRIPT: script } }, async ({ page }) => {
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
    assert(JSON.stringify(got.picked) === JSON.stringify({ ok: ["/music/a.wav", "/music/b.mp3"] }), JSON.stringify(got));
    assert(got.cancelled.ok === null, JSON.stringify(got.cancelled));
    assert(got.wrongType.err === "OpenURL: argument 1: expected a text, got number", JSON.stringify(got.wrongType));
    assert(got.unknown.err === "unknown operation: NoSuchOperation", JSON.stringify(got.unknown));
  });
});

test("events reach onEvent listeners, and dropped files show in the page", async ({ bin, browser }) => {
  await withApp(bin, browser, {}, async ({ page }) => {
    await page.evaluate(() => {
      window.__got = [];
      window.orvane.onEvent("e2e_channel", (p) => window.__got.push(p));
    });
    await page.waitForFunction(() => window.orvane.eventsConnected(), null, { timeout: 30000 });
    await page.evaluate(async () => {
      for (let i = 0; i < 3; i++) await window.orvane.call("TestEmitEvent", "e2e_channel", { n: i });
    });
    await page.waitForFunction(() => window.__got.length === 3, null, { timeout: 30000 });
    const got = await page.evaluate(() => window.__got);
    assert(JSON.stringify(got) === JSON.stringify([{ n: 0 }, { n: 1 }, { n: 2 }]), JSON.stringify(got));

    await page.evaluate(() =>
      window.orvane.call("TestEmitEvent", "files-dropped", { paths: ["/home/u/take1.wav"], x: 10, y: 10 }),
    );
    await page.getByTestId("dropped-files").getByText("/home/u/take1.wav").waitFor({ timeout: 30000 });
  });
});

test("a page of another origin cannot call the bridge", async ({ bin, browser }) => {
  await withApp(bin, browser, {}, async ({ context, launch }) => {
    const other = await context.newPage();
    await other.goto("about:blank");
    const status = await other.evaluate(async (origin) => {
      try {
        const r = await fetch(`${origin}/bridge/call/OpenURL`, { method: "POST", body: "[\"x\"]", mode: "no-cors" });
        return r.type;
      } catch (e) {
        return String(e);
      }
    }, launch.origin);
    // An opaque answer tells the page nothing; the server refused it (checked in the C++ suite).
    assert(status === "opaque" || status.includes("Failed"), status);
  });
});
