// The command line: speech to a file and to a pipe, through the running instance or one it
// starts without a window; a failing voice ends with the reason and a non-zero status.

import { execFile, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { promisify } from "node:util";
import { binary, startApp, startStandin } from "./harness.mjs";

const run = promisify(execFile);
let standin, app, dir;
const env = () => ({ ...process.env, ORVANE_NO_SECRET_SERVICE: "1" });

before(async () => {
  standin = await startStandin({ latency: 0, audio_bytes: 48000 });
  app = await startApp(standin);
  dir = mkdtempSync(join(tmpdir(), "orvane-cli-"));
});
after(async () => {
  await app?.stop();
  standin?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test("speak to a file, to a pipe, from standard input; voices; a failing voice", async () => {
  const out = join(dir, "hello.flac");
  await run(binary(), ["speak", "--data-dir", app.dataRoot, "--voice", "Ryan", "-o", out, "Hello from the shell."], { env: env() });
  const { stdout } = await run("ffprobe", ["-v", "error", "-show_entries", "format=format_name", "-of", "csv=p=0", out]);
  assert.equal(stdout.trim(), "flac");

  // Raw samples through a pipe, the text from standard input.
  const pcm = await new Promise((resolve, reject) => {
    const child = spawn(binary(), ["speak", "--data-dir", app.dataRoot, "--voice", "Ryan", "--format", "pcm", "-"], { env: env() });
    const chunks = [];
    child.stdout.on("data", (d) => chunks.push(d));
    child.on("exit", (code) => (code === 0 ? resolve(Buffer.concat(chunks)) : reject(new Error(`exit ${code}`))));
    child.stdin.end("Piped text.");
  });
  assert.equal(pcm.length, 48000);

  const voices = await run(binary(), ["voices", "--data-dir", app.dataRoot], { env: env() });
  assert.match(voices.stdout, /^Ryan\tcustom\t/m);

  const failed = await run(binary(), ["speak", "--data-dir", app.dataRoot, "--voice", "Nobody", "-o", join(dir, "x.mp3"), "Hi."], { env: env() }).catch((e) => e);
  assert.equal(failed.code, 1);
  assert.match(failed.stderr, /voice not found: Nobody/);
  assert.ok(!existsSync(join(dir, "x.mp3")), "no file is left by a failure");
});

test("without a running instance one is started for the command and ended after it", async () => {
  const home = mkdtempSync(join(tmpdir(), "orvane-cli-home-"));
  try {
    const e = { ...env(), XDG_CONFIG_HOME: home, VS_DEV: "" };
    // No engine is set up in this data folder: the started instance answers, and says why it
    // cannot speak.
    const failed = await run(binary(), ["speak", "--voice", "Ryan", "-o", join(dir, "y.mp3"), "Hi."], { env: e }).catch((x) => x);
    assert.equal(failed.code, 1);
    assert.match(failed.stderr, /not ready/);
    const voices = await run(binary(), ["voices"], { env: e });
    assert.match(voices.stdout, /^Vivian\tcustom\t/m);
    assert.ok(!existsSync(join(home, "Orvane", "api.json")), "the started instance has ended");
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
