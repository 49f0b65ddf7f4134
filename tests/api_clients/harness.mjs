// The application under test with its speech API on, its speech and transcription going to the
// stand-in GPU server (tests/fixtures/remote_standin.py) on loopback.

import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { startStandin as startAppStandin } from "../../e2e/support/app.mjs";

export const ROOT = new URL("../..", import.meta.url).pathname;

export function binary() {
  const bin = process.env.ORVANE_BIN;
  if (!bin) throw new Error("ORVANE_BIN names the executable under test");
  return bin;
}

// Resolves once cond() (which may be async) is true, checking every 50 ms.
export async function until(cond, what, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The OpenAI-compatible stand-in (tests/fixtures/remote_standin.py), started as the browser tests
// start theirs.
export const startStandin = (script) => startAppStandin("remote_standin.py", script);

// settings: more settings to store through the bridge once the application runs.
export async function startApp(standin, { settings = {}, args = ["--serve-api"] } = {}) {
  const home = mkdtempSync(join(tmpdir(), "orvane-api-"));
  const env = { ...process.env, XDG_CONFIG_HOME: home, VS_DEV: "", ORVANE_NO_SECRET_SERVICE: "1" };
  const child = spawn(binary(), args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (err += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const launch = await until(
    () => out.match(/Orvane is running at (http:\/\/127\.0\.0\.1:(\d+))\/\?token=([0-9a-f]+)\n/) ?? (child.exitCode !== null && { dead: true }),
    "the launch line",
  );
  if (launch.dead) throw new Error(`orvane ended: ${err}`);
  const dataRoot = err.match(/Data root: (.*)\n/)[1];
  const bridge = { origin: launch[1], token: launch[3] };
  const call = async (name, ...args) => {
    const res = await fetch(`${bridge.origin}/bridge/call/${name}`, {
      method: "POST",
      headers: { "X-Orvane-Token": bridge.token, Origin: bridge.origin, "Content-Type": "application/json" },
      body: JSON.stringify(args),
    });
    const body = await res.json();
    if (body.error) throw new Error(`${name}: ${body.error}`);
    return body.result;
  };
  const all = {
    tts_remote_custom_url: standin.url,
    tts_remote_design_url: standin.url,
    tts_remote_clone_url: standin.url,
    stt_remote_url: standin.url,
    stt_remote_model: "whisper",
    tts_engine: "remote",
    stt_engine: "remote",
    // The stand-in's transcript is not the text: a quality check would ask again.
    qc_mode: "off",
    ...settings,
  };
  for (const [k, v] of Object.entries(all)) await call("SetSetting", k, v);
  const state = await until(() => existsSync(join(dataRoot, "api.json")) && JSON.parse(readFileSync(join(dataRoot, "api.json"), "utf8")), "api.json");
  const key = await call("GetAPIKey");
  return {
    home,
    dataRoot,
    key,
    port: state.port,
    base: `http://127.0.0.1:${state.port}`,
    bridge,
    call,
    stderr: () => err,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      const status = await exited;
      rmSync(home, { recursive: true, force: true });
      return status;
    },
  };
}

// A short WAV of silence (24 kHz, 16-bit mono).
export function wav(seconds = 1) {
  const n = Math.round(24000 * seconds) * 2;
  const b = Buffer.alloc(44 + n);
  b.write("RIFF", 0);
  b.writeUInt32LE(36 + n, 4);
  b.write("WAVEfmt ", 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(24000, 24);
  b.writeUInt32LE(48000, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write("data", 36);
  b.writeUInt32LE(n, 40);
  return b;
}
