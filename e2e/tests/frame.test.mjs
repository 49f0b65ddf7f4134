import { execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { binary, freePort, sql, startApp } from "../support/app.mjs";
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

// The AI folder the test build ships, copied so that the test can hold its first installation:
// the Python bundle's interpreter waits for a file before it runs, the base run creates qwen's
// venv with it, and qwen's service is a stand-in that answers its health check once released.
function heldAIFolder(dir, port) {
  const ai = join(dir, "ai");
  cpSync(shippedAI(), ai, { recursive: true });
  const gates = { python: join(dir, "release-python"), held: join(dir, "python-held"), service: join(dir, "release-service") };
  const bundle = join(dir, "bundle");
  mkdirSync(join(bundle, "bin"), { recursive: true });
  writeFileSync(
    join(bundle, "bin", "python3"),
    `#!/bin/sh\ntouch '${gates.held}'\nwhile [ ! -e '${gates.python}' ]; do sleep 0.1; done\nexec /usr/bin/python3.11 "$@"\n`,
    { mode: 0o755 },
  );
  execFileSync("tar", ["czf", join(ai, "runtime", "bundles", "python-3.11-linux-amd64.tar.gz"), "-C", bundle, "bin"]);
  writeFileSync(
    join(ai, "services", "held_service.py"),
    [
      "import http.server, os, time",
      `while not os.path.exists(${JSON.stringify(gates.service)}): time.sleep(0.1)`,
      "class H(http.server.BaseHTTPRequestHandler):",
      "    def do_GET(self):",
      "        self.send_response(200); self.send_header('Content-Length', '0'); self.end_headers()",
      "    def log_message(self, *a): pass",
      `http.server.ThreadingHTTPServer(('127.0.0.1', ${port}), H).serve_forever()`,
    ].join("\n"),
  );
  const manifestPath = join(ai, "installer", "manifest", "runtime.json");
  const manifest = JSON.parse(readFileSync(manifestPath, "utf8"));
  manifest.plugins = { qwen: { ...manifest.plugins.qwen, service: { entry: "held_service.py", port } } };
  const steps = manifest.base_install_steps;
  steps.splice(steps.indexOf("install_python") + 1, 0, "create_venv");
  writeFileSync(manifestPath, JSON.stringify(manifest, null, 2));
  return gates;
}

function shippedAI() {
  const ai = join(dirname(binary()), "ai");
  if (!existsSync(join(ai, "installer", "manifest", "runtime.json"))) throw new Error(`no AI folder beside ${binary()}`);
  return ai;
}

test("a real first start: a page opened during the installation catches up on its events, then the gate waits for the service", async ({ page }) => {
  const dir = mkdtempSync(join(tmpdir(), "orvane-e2e-first-"));
  const home = join(dir, "home");
  mkdirSync(home);
  // Development mode keeps the data and AI folders under the working folder. A first start
  // without an AI folder fails its installation at once and leaves the database to prepare.
  const env = { VS_DEV: "1" };
  const first = startApp({ env, home, cwd: dir });
  await first.ready;
  expect((await first.stop({ keepHome: true })).code).toBe(0);
  sql(join(dir, "workspace"), "UPDATE plugins SET installed = 1, enabled = 1, install_status = 'installed' WHERE name = 'qwen';");
  const port = await freePort();
  const gates = heldAIFolder(dir, port);

  const app = startApp({ env, home, cwd: dir });
  try {
    const launch = await app.ready;
    // The installation runs and waits inside its venv step before the page exists.
    await expect.poll(() => existsSync(gates.held), { timeout: 60000 }).toBe(true);
    await page.goto(launch.url);
    const overlay = page.getByRole("dialog", { name: "Installing AI Engine" });
    await expect(overlay).toBeVisible({ timeout: 30000 });
    await expect(overlay).toContainText("Step: create_venv");
    const log = overlay.getByRole("log");
    await expect(log.getByText("platform=linux-amd64", { exact: true })).toBeVisible();
    await expect(log.getByText(/^created .*python311$/)).toBeVisible();
    await expect(log.getByText(/^python311=.*python3$/)).toBeVisible();
    const progress = Number(await overlay.getByRole("progressbar").getAttribute("aria-valuenow"));
    expect(progress).toBeGreaterThan(0);
    expect(progress).toBeLessThan(100);

    writeFileSync(gates.python, "");
    await expect(log.getByText("copied held_service.py", { exact: true })).toBeVisible({ timeout: 60000 });
    // Completed at 100: the overlay goes, and the gate waits for qwen's service.
    const gate = page.getByRole("dialog", { name: "Initializing AI Runtime engine..." });
    await expect(gate).toBeVisible({ timeout: 30000 });
    await expect(overlay).toHaveCount(0);
    await expect(gate).toContainText("QWEN");
    await expect(gate).not.toContainText("running");
    writeFileSync(gates.service, "");
    await expect(gate).toHaveCount(0, { timeout: 30000 });
    await expect(page.getByRole("main").getByText("Whisper Required")).toBeVisible();
  } finally {
    const status = await app.stop({ keepHome: true });
    rmSync(dir, { recursive: true, force: true });
    expect(status.code, app.stderr()).toBe(0);
  }
});
