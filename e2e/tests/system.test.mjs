import { existsSync } from "node:fs";
import { join } from "node:path";

import { expect, test } from "../support/fixtures.mjs";

// The runtime installed with qwen's service standing in through ORVANE_QWEN_URL; whisper is not
// installed, qwen is installed and, unless a test says otherwise, enabled.
const state = (qwenEnabled, settings = {}, health = {}) => ({
  plugins: { qwen: { installed: true, enabled: qwenEnabled }, whisper: { installed: false, enabled: false } },
  settings,
  runtime: true,
  health,
});

const healthyTTS = (fakeTTS) => fakeTTS({ health: [200], routes: {} });

// Collects the status events the page receives from now on.
const watchStatus = (page) =>
  page.evaluate(() => {
    window.__statuses = [];
    window.orvane.onEvent("ai_service_status", (m) => window.__statuses.push(m));
  });
const statuses = (page) => page.evaluate(() => window.__statuses.map((m) => m.qwen).filter(Boolean));

test.describe("plugins and settings", () => {
  test("enabling a plugin shows it starting until its service runs, and blocks other actions meanwhile", async ({ openApp, fakeTTS, page }) => {
    const tts = await healthyTTS(fakeTTS);
    await openApp({ env: { ORVANE_QWEN_URL: tts.url }, state: state(false) });
    await page.goto(new URL("/system/plugins", page.url()).href);
    const qwen = page.locator('[data-plugin="qwen"]');
    const whisper = page.locator('[data-plugin="whisper"]');
    await expect(qwen.getByText("Disabled")).toBeVisible();
    await expect(whisper.getByText("Not installed")).toBeVisible();
    await expect(qwen.getByText("voice cloning")).toBeVisible();

    await qwen.getByRole("button", { name: "Enable" }).click();
    await expect(qwen.getByRole("button", { name: "Starting service" })).toBeDisabled();
    await expect(whisper.getByRole("button", { name: "Install" })).toBeDisabled();
    await expect(qwen.getByRole("button", { name: "Disable" })).toBeVisible({ timeout: 60000 });
    await expect(qwen).toHaveAttribute("data-status", "running");
    await expect(qwen.getByText("Enabled", { exact: true })).toBeVisible();
    await expect(whisper.getByRole("button", { name: "Install" })).toBeEnabled();

    await qwen.getByRole("button", { name: "Disable" }).click();
    await expect(qwen.getByRole("button", { name: "Enable" })).toBeVisible({ timeout: 30000 });
    await expect(qwen.getByText("Disabled")).toBeVisible();
  });

  test("a running service's device, loaded models and loading progress show on its card; the CPU choice is stored", async ({ openApp, fakeTTS, page }) => {
    const tts = await healthyTTS(fakeTTS);
    const health = {
      status: "ok",
      device: "cuda:0",
      dtype: "float16",
      models: [{ mode: "clone", name: "Qwen/Qwen3-TTS-12Hz-0.6B-Base", bytes: 1.2e9 }],
      loading: { model: "Qwen/Qwen3-TTS-12Hz-1.7B-VoiceDesign", mode: "design", progress: 40 },
    };
    await openApp({ env: { ORVANE_QWEN_URL: tts.url }, state: state(true, {}, { qwen: health }) });
    await page.goto(new URL("/system/plugins", page.url()).href);
    const card = page.locator('[data-plugin="qwen"]').getByTestId("service-health");
    await expect(card).toContainText("Runs on cuda:0 · float16", { timeout: 30000 });
    await expect(card).toContainText("Loaded: Qwen3-TTS-12Hz-0.6B-Base (1.2 GB)");
    await expect(card).toContainText("Loading Qwen3-TTS-12Hz-1.7B-VoiceDesign (40%)");
    await expect(card.getByRole("progressbar", { name: "Qwen3 TTS loading" })).toHaveAttribute("aria-valuenow", "40");
    // whisper is not installed: no health shown
    await expect(page.locator('[data-plugin="whisper"]').getByTestId("service-health")).toHaveCount(0);

    const choice = page.getByRole("checkbox", { name: /Continue on the CPU/ });
    await expect(choice).not.toBeChecked();
    await choice.check();
    await expect.poll(() => page.evaluate(() => window.orvane.GetSettings().then((s) => s.continue_on_cpu))).toBe("1");
    await page.reload();
    await expect(page.getByRole("checkbox", { name: /Continue on the CPU/ })).toBeChecked();
  });

  test("choosing another model stores it and restarts the service; the model card follows the download setting", async ({ openApp, fakeTTS, page }) => {
    const tts = await healthyTTS(fakeTTS);
    await openApp({ env: { ORVANE_QWEN_URL: tts.url }, state: state(true, { qwen_models_downloaded: "1" }) });
    await page.goto(new URL("/system/settings", page.url()).href);
    await expect(page.getByText("Models Installed")).toBeVisible();
    await expect(page.getByRole("button", { name: "Reinstall" })).toBeEnabled();
    const cloning = page.getByRole("group", { name: "Voice Cloning" });
    // A new database holds the large cloning model; the view's fallback (medium) is only for an absent value.
    await expect(cloning.getByRole("button", { name: "Large" })).toHaveAttribute("aria-pressed", "true");
    await expect(cloning.getByRole("button", { name: "Medium" })).toHaveAttribute("aria-pressed", "false");
    await page.waitForFunction(() => window.orvane.eventsConnected());
    await watchStatus(page);

    await cloning.getByRole("button", { name: "Medium" }).click();
    await expect(page.getByText("Setting updated")).toBeVisible();
    await expect(cloning.getByRole("button", { name: "Medium" })).toHaveAttribute("aria-pressed", "true");
    await expect(cloning.getByRole("button", { name: "Large" })).toHaveAttribute("aria-pressed", "false");
    // the service goes down and comes back with the new model
    await expect.poll(() => statuses(page), { timeout: 60000 }).toContain("loading");
    await expect.poll(async () => (await statuses(page)).at(-1), { timeout: 60000 }).toBe("running");
    expect(await page.evaluate(() => window.orvane.GetSettings().then((s) => s.qwen_voice_clone_model))).toBe("Qwen3-TTS-12Hz-0.6B-Base");

    await page.reload();
    await expect(page.getByRole("group", { name: "Voice Cloning" }).getByRole("button", { name: "Medium" })).toHaveAttribute("aria-pressed", "true");
  });

  // Collects the installer events the page receives from now on.
  const watchInstall = (page) =>
    page.evaluate(() => {
      window.__install = [];
      window.orvane.onEvent("plugin_install_event", (e) => window.__install.push(e));
    });
  const installEvents = (page) => page.evaluate(() => window.__install);

  test("installing a plugin offline shows the installer's own events and ends with its service running; nothing else starts meanwhile", async ({ openApp, page }) => {
    test.setTimeout(10 * 60_000);
    // A first start: the base runtime installs itself from the bundles beside the executable.
    const { app, visit } = await openApp({ fixedPorts: true });
    await expect
      .poll(() => (app.dataRoot() ? existsSync(join(app.dataRoot(), "runtime", "runtime_manifest.json")) : false), { timeout: 120_000 })
      .toBe(true);
    await visit("/system/plugins");
    const qwen = page.locator('[data-plugin="qwen"]');
    const whisper = page.locator('[data-plugin="whisper"]');
    await expect(whisper.getByText("Not installed")).toBeVisible();
    await page.waitForFunction(() => window.orvane.eventsConnected());
    await watchInstall(page);

    await whisper.getByRole("button", { name: "Install" }).click();
    const overlay = page.getByRole("dialog", { name: "Installing OpenAI Whisper" });
    await expect(overlay).toBeVisible();
    const log = overlay.getByRole("log", { name: "Installation log" });
    await expect(log).toContainText("Starting installation of OpenAI Whisper...");
    await expect(whisper.getByRole("button", { name: "Installing..." })).toBeDisabled();
    await expect(qwen.getByRole("button", { name: "Install" })).toBeDisabled();
    // The venv's interpreter line comes from the installer itself.
    await expect(log).toContainText("whisper python=", { timeout: 180_000 });
    await expect(qwen.getByRole("button", { name: "Install" })).toBeDisabled();

    await expect(overlay).toBeHidden({ timeout: 300_000 });
    await expect(whisper).toHaveAttribute("data-status", "running", { timeout: 180_000 });
    await expect(whisper.getByText("Installed", { exact: true })).toBeVisible();
    await expect(whisper.getByText("Enabled", { exact: true })).toBeVisible();
    await expect(whisper.getByRole("button", { name: "Disable" })).toBeEnabled();
    await expect(qwen.getByRole("button", { name: "Install" })).toBeEnabled();

    const events = await installEvents(page);
    const finished = events.filter((e) => e.status === "completed").map((e) => e.step);
    expect(finished).toEqual(["create_venv", "upgrade_pip", "install_requirements", "install_services", "write_runtime_manifest", "cleanup_venvs"]);
    expect(events.at(-1)).toMatchObject({ step: "cleanup_venvs", status: "completed", progress: 100 });
    expect(events.some((e) => e.status === "failed")).toBe(false);
  });

  test("an install that fails closes the overlay, says why and gives the buttons back", async ({ openApp, fakeTTS, page }) => {
    const tts = await healthyTTS(fakeTTS);
    // The runtime counts as installed but its interpreter is gone: the venv step fails at once.
    await openApp({ env: { ORVANE_QWEN_URL: tts.url }, state: { ...state(true), interpreter: false } });
    await page.goto(new URL("/system/plugins", page.url()).href);
    const qwen = page.locator('[data-plugin="qwen"]');
    const whisper = page.locator('[data-plugin="whisper"]');
    await expect(qwen.getByRole("button", { name: "Disable" })).toBeEnabled();
    await page.waitForFunction(() => window.orvane.eventsConnected());
    await watchInstall(page);

    await whisper.getByRole("button", { name: "Install" }).click();
    await expect(page.getByText("Installation of OpenAI Whisper failed")).toBeVisible();
    await expect(page.getByText("create_venv: python binary not set for whisper", { exact: true })).toBeVisible();
    await expect(page.getByRole("dialog", { name: "Installing OpenAI Whisper" })).toBeHidden();
    await expect(whisper.getByRole("button", { name: "Install" })).toBeEnabled();
    await expect(whisper.getByText("Not installed")).toBeVisible();
    await expect(whisper.getByTestId("install-error")).toHaveText("Last installation failed: create_venv: python binary not set for whisper");
    await expect(qwen.getByRole("button", { name: "Disable" })).toBeEnabled();
    const events = await installEvents(page);
    expect(events.at(-1)).toMatchObject({ step: "create_venv", status: "failed", message: "python binary not set for whisper" });
  });
});
