// A small test harness: starts the executable in browser mode with its own data folder,
// launches Debian's chromium through playwright-core, and runs the registered tests in order.

import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const tests = [];
export function test(name, fn) {
  tests.push({ name, fn });
}

export const CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking"];

// Starts orvane and resolves once it printed its launch line.
export function startApp(bin, { env = {}, args = ["--browser", "--no-open"] } = {}) {
  const home = mkdtempSync(join(tmpdir(), "orvane-e2e-"));
  const child = spawn(bin, args, {
    env: { ...process.env, XDG_CONFIG_HOME: home, VS_DEV: "", ORVANE_TEST_HOOKS: "1", ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no launch line within 60 s; stderr:\n${err}`)), 60000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/Orvane is running at (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]+))\n/);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[1], origin: `http://127.0.0.1:${m[2]}`, token: m[3] });
      }
    });
    child.on("exit", () => reject(new Error(`orvane ended before it was ready; stderr:\n${err}`)));
  });
  return {
    home,
    child,
    ready,
    exited,
    stdout: () => out,
    stderr: () => err,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      const status = await exited;
      rmSync(home, { recursive: true, force: true });
      return status;
    },
  };
}

// One application per test keeps their events and dialog answers apart.
export async function withApp(bin, browser, options, fn) {
  const app = startApp(bin, options);
  const context = await browser.newContext();
  try {
    const launch = await app.ready;
    const page = await context.newPage();
    await page.goto(launch.url);
    await page.getByTestId("app-frame").waitFor({ timeout: 30000 });
    await fn({ page, context, launch });
  } finally {
    await context.close();
    const status = await app.stop();
    assert(status.code === 0, `orvane exited with ${JSON.stringify(status)}; stderr:\n${app.stderr()}`);
  }
}

export function writeDialogScript(answers) {
  const dir = mkdtempSync(join(tmpdir(), "orvane-dialogs-"));
  const file = join(dir, "answers.json");
  writeFileSync(file, JSON.stringify(answers));
  return file;
}

// Starts the scripted stand-in TTS service (tests/fixtures/fake_tts.py) on an ephemeral port.
// Resolves to { url, requests(), stop() }; requests() lists what it received.
export async function startFakeTTS(script) {
  const dir = mkdtempSync(join(tmpdir(), "orvane-fake-tts-"));
  const scriptFile = join(dir, "script.json");
  const record = join(dir, "record.jsonl");
  writeFileSync(scriptFile, JSON.stringify(script));
  writeFileSync(record, "");
  const fixture = new URL("../tests/fixtures/fake_tts.py", import.meta.url).pathname;
  const child = spawn("/usr/bin/python3.11", [fixture, "--script", scriptFile, "--record", record], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const port = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve(Number(out.trim()));
    });
    child.on("exit", () => reject(new Error("the fake TTS service ended before it listened")));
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

export function assert(cond, message) {
  if (!cond) throw new Error(message);
}

export async function runAll(bin) {
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_FLAGS });
  let passed = 0;
  let failed = 0;
  for (const t of tests) {
    const started = Date.now();
    try {
      await t.fn({ bin, browser });
      passed++;
      console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${t.name}\n     ${String(e?.stack ?? e).split("\n").join("\n     ")}`);
    }
  }
  await browser.close();
  return { passed, failed };
}
