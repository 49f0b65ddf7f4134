import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "../support/fixtures.mjs";

// The stand-in GPU server (tests/fixtures/remote_standin.py) on an ephemeral loopback port.
async function startRemote(script) {
  const dir = mkdtempSync(join(tmpdir(), "orvane-remote-"));
  const scriptFile = join(dir, "script.json");
  const record = join(dir, "record.jsonl");
  writeFileSync(scriptFile, JSON.stringify(script));
  writeFileSync(record, "");
  const fixture = new URL("../../tests/fixtures/remote_standin.py", import.meta.url).pathname;
  const child = spawn("/usr/bin/python3.11", [fixture, "--script", scriptFile, "--record", record], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const port = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve(Number(out.trim()));
    });
    child.on("exit", () => reject(new Error("the remote stand-in ended before it listened")));
  });
  return {
    url: `http://127.0.0.1:${port}`,
    requests: () =>
      readFileSync(record, "utf8")
        .split("\n")
        .filter((l) => l)
        .map((l) => JSON.parse(l)),
    stop() {
      child.kill("SIGKILL");
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// No local speech service is installed: once the work goes to remote servers, the generation view
// sends, and the job is spoken there.
test("switch to remote generation in the settings view, test the connection, generate from the view", async ({ openApp }) => {
  const remote = await startRemote({ latency: 0, models: ["Qwen/Qwen3-TTS-12Hz-1.7B-VoiceDesign"] });
  try {
    const { page, visit } = await openApp();
    const project = await page.evaluate(() => window.orvane.CreateProject("Remote", ""));
    const text = page.getByRole("textbox", { name: "Text" });
    await visit(`/projects/${project.id}/generation`);
    await text.fill("Hello from afar");
    await expect(page.getByRole("button", { name: "Send" })).toBeDisabled();

    await visit("/system/settings");
    const card = page.locator('[data-testid="remote-engine"][data-service="tts"]');
    await card.getByRole("button", { name: "Remote servers" }).click();
    await expect(card.getByRole("button", { name: "Remote servers" })).toHaveAttribute("aria-pressed", "true");
    for (const label of ["Preset voices", "Voice design", "Voice cloning"]) {
      const field = card.getByRole("textbox", { name: new RegExp(`^${label}`) });
      await field.fill(remote.url);
      await field.press("Enter");
    }
    // Plain http beyond this machine is refused and says why; the insecure prefix is warned about.
    const design = card.getByRole("textbox", { name: /^Voice design/ });
    await design.fill("http://gpu.example:8091");
    await design.press("Enter");
    await expect(page.getByText(/unencrypted/).first()).toBeVisible();
    await design.fill(`insecure:${remote.url}`);
    await expect(card.getByTestId("insecure-warning")).toBeVisible();
    await design.fill(remote.url);
    await design.press("Enter");

    await card.getByRole("textbox", { name: /API key/ }).fill("sk-e2e-secret");
    await card.getByRole("button", { name: "Save key" }).click();
    await expect(card.getByText("(a key is stored)")).toBeVisible();

    await card.getByRole("button", { name: "Test connection" }).click();
    const results = card.getByTestId("remote-test-results");
    await expect(results.getByRole("listitem")).toHaveCount(1);
    await expect(results).toContainText(remote.url);
    await expect(results).toContainText("Qwen/Qwen3-TTS-12Hz-1.7B-VoiceDesign");
    await expect(results.getByRole("listitem").first()).toHaveAttribute("data-ok", "true");

    await visit(`/projects/${project.id}/generation`);
    await text.fill("Hello from afar");
    await page.getByRole("button", { name: "Voice Instructions" }).click();
    await page.getByRole("dialog", { name: "Voice Instructions" }).getByRole("button", { name: "Cool" }).click();
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Send" }).click();
    await expect(page.getByText("Added to the processing queue")).toBeVisible();

    await expect
      .poll(async () => ((await page.evaluate((id) => window.orvane.ListGenerated(id), project.id)) ?? []).length, { timeout: 60000 })
      .toBe(1);
    const got = await page.evaluate(async () => {
      const o = window.orvane;
      const [job] = (await o.ListJobs("completed")) ?? [];
      const logs = ((await o.GetJobLogs(job.ID)) ?? []).map((l) => l.Message);
      return { logs, settings: await o.GetSettings() };
    });
    expect(got.logs.join("\n")).toContain(`Remote TTS ${remote.url} answered in `);
    expect(got.settings.remote_tts_key_set).toBe("true");
    expect(JSON.stringify(got.settings)).not.toContain("sk-e2e-secret");
    const posts = remote.requests().filter((r) => r.method === "POST");
    expect(posts).toHaveLength(1);
    expect(posts[0].json).toEqual({
      input: "Hello from afar",
      task_type: "VoiceDesign",
      language: "English",
      response_format: "wav",
      instructions: expect.stringMatching(/^A calm, self-assured man/),
    });
    expect(posts[0].authorization).toBe("Bearer sk-e2e-secret");

    await page.getByRole("link", { name: "Generated Voices" }).click();
    await expect(page.getByRole("list", { name: "Generated files" }).getByRole("listitem")).toHaveCount(1);
  } finally {
    remote.stop();
  }
});
