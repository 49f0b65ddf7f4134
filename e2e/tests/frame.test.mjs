import { createServer } from "node:http";
import { expect, test } from "../support/fixtures.mjs";

const emit = (page, channel, payload) => page.evaluate(([c, p]) => window.orvane.call("TestEmitEvent", c, p), [channel, payload]);

// A version server on loopback that counts the checks it answers.
async function versionServer(version) {
  const hits = { n: 0 };
  const server = createServer((req, res) => {
    hits.n++;
    res.setHeader("Content-Type", "application/json");
    res.end(JSON.stringify({ version, download_url: "http://127.0.0.1:9/download" }));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}/version.json`, hits, close: () => server.close() };
}

test("install overlay: log colours, 201-line log, hides after completion; then the service gate until services run", async ({ openApp }) => {
  const { page } = await openApp();
  await page.waitForFunction(() => window.orvane.eventsConnected(), null, { timeout: 30000 });
  const overlay = page.getByRole("dialog", { name: "Installing AI Engine" });
  await expect(overlay).toHaveCount(0);

  await emit(page, "ai_install_event", { status: "running", progress: 40, step: "Installing qwen requirements", logLine: "Collecting torch" });
  await expect(overlay).toBeVisible();
  await expect(overlay).toContainText("Step: Installing qwen requirements");
  await expect(overlay.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "40");
  const lines = [
    ["Downloading numpy.whl", "text-blue-400"],
    ["Successfully installed numpy", "text-green-400"],
    ["ERROR: no matching distribution", "text-red-400"],
    ["Extracting ffmpeg", "text-slate-400"],
  ];
  for (const [line] of lines) await emit(page, "ai_install_event", { status: "running", progress: 50, message: line });
  const log = overlay.getByRole("log");
  for (const [line, colour] of lines) await expect(log.getByText(line, { exact: true })).toHaveClass(new RegExp(colour));

  // The log keeps its last 201 lines.
  await page.evaluate(async () => {
    for (let i = 0; i < 210; i++) await window.orvane.call("TestEmitEvent", "ai_install_event", { progress: 60, logLine: `pip line ${i}` });
  });
  await expect(log.getByText("pip line 209", { exact: true })).toBeVisible();
  await expect(log.locator("div")).toHaveCount(201);
  await expect(log.getByText("pip line 8", { exact: true })).toHaveCount(0);
  await expect(log.getByText("pip line 9", { exact: true })).toHaveCount(1);

  await emit(page, "ai_service_status", { qwen: "loading", whisper: "stopped" });
  await emit(page, "ai_install_event", { status: "completed", progress: 100, message: "AI runtime installed" });
  // Still shown for a moment, then replaced by the gate while qwen loads.
  await expect(overlay).toBeVisible();
  const gate = page.getByRole("dialog", { name: "Initializing AI Runtime engine..." });
  await expect(gate).toBeVisible({ timeout: 10000 });
  await expect(overlay).toHaveCount(0);
  await expect(gate).toContainText("QWEN");
  await expect(gate).toContainText("loading");
  await emit(page, "ai_service_status", { qwen: "running", whisper: "stopped" });
  await expect(gate).toHaveCount(0);
});

test("without install events the gate alone waits for every started service, and the update notice comes once", async ({ openApp }) => {
  const server = await versionServer("9.0.0");
  try {
    const { page } = await openApp({ env: { ORVANE_UPDATE_URL: server.url } });
    await page.waitForFunction(() => window.orvane.eventsConnected(), null, { timeout: 30000 });
    await page.waitForTimeout(1000); // past the quiet period: the runtime counts as installed
    const gate = page.getByRole("dialog", { name: "Initializing AI Runtime engine..." });
    await emit(page, "ai_service_status", { qwen: "starting", whisper: "running" });
    await expect(gate).toBeVisible();
    await expect(page.getByRole("dialog", { name: "Installing AI Engine" })).toHaveCount(0);
    await emit(page, "ai_service_status", { qwen: "stopped", whisper: "stopped" });
    await expect(gate).toHaveCount(0);
    expect(server.hits.n).toBe(0);

    await emit(page, "ai_service_status", { qwen: "running", whisper: "running" });
    const notice = page.getByRole("dialog", { name: "Update Available" });
    await expect(notice).toBeVisible();
    await expect(notice).toContainText("A new version of Orvane is available.");
    await expect(notice.locator("strong")).toHaveText("9.0.0");
    await notice.getByRole("button", { name: "Later" }).click();
    await expect(notice).toHaveCount(0);

    await emit(page, "ai_service_status", { qwen: "loading", whisper: "running" });
    await emit(page, "ai_service_status", { qwen: "running", whisper: "running" });
    await page.waitForTimeout(500);
    await expect(notice).toHaveCount(0);
    expect(server.hits.n).toBe(1);
  } finally {
    server.close();
  }
});
