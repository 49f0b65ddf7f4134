// The command line: speech to a file and to a pipe, through the running instance or one it
// starts without a window; a failing voice ends with the reason and a non-zero status; a book
// from the test EPUB to an M4B with its chapters and to chapter files.

import { execFile, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { promisify } from "node:util";
import { makeEpub } from "../../e2e/support/epub.mjs";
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

test("book: the test EPUB to an M4B with its chapters, to chapter files, and what is refused", async () => {
  const epub = join(dir, "salt.epub");
  writeFileSync(epub, makeEpub(dir));
  const book = (...args) => run(binary(), ["book", "--data-dir", app.dataRoot, ...args], { env: env() });
  const probe = async (file) =>
    JSON.parse((await run("ffprobe", ["-v", "error", "-show_chapters", "-show_format", "-of", "json", file])).stdout);

  const m4b = join(dir, "salt.m4b");
  await book(epub, "--voice", "Ryan", "-o", m4b);
  const info = await probe(m4b);
  assert.match(info.format.format_name, /mp4/);
  assert.equal(info.format.tags.title, "The Salt Road");
  assert.deepEqual(info.chapters.map((c) => c.tags.title), ["I. Departure", "II. The Inn", "III. Home"]);
  // One chunk per chapter, one second per chunk at the stand-in.
  for (const c of info.chapters) assert.ok(Math.abs(c.end_time - c.start_time - 1) < 0.1, `${c.tags.title}: ${c.start_time} to ${c.end_time}`);

  const folder = join(dir, "chapters");
  await book(epub, "--voice", "Ryan", "-o", folder, "--format", "mp3");
  assert.deepEqual(readdirSync(folder).sort(), ["01 - I. Departure.mp3", "02 - II. The Inn.mp3", "03 - III. Home.mp3"]);
  assert.equal((await probe(join(folder, "01 - I. Departure.mp3"))).format.format_name, "mp3");

  writeFileSync(join(dir, "notes.pdf"), "%PDF-1.4");
  writeFileSync(join(dir, "broken.epub"), "not a zip");
  const refused = [
    { args: [epub, "--voice", "Nobody", "-o", join(dir, "x.m4b")], stderr: /voice not found: Nobody/ },
    { args: [epub, "--voice", "Ryan", "-o", join(dir, "x.m4b"), "--preset", "acx"], stderr: /acx preset writes one MP3 file per chapter/ },
    { args: [epub, "--voice", "Ryan", "-o", join(dir, "x.m4b"), "--preset", "loud"], stderr: /unknown mastering preset: loud/ },
    { args: [join(dir, "notes.pdf"), "--voice", "Ryan", "-o", join(dir, "x.m4b")], stderr: /unsupported manuscript: notes.pdf/ },
    { args: [join(dir, "missing.epub"), "--voice", "Ryan", "-o", join(dir, "x.m4b")], stderr: /missing\.epub/ },
    { args: [join(dir, "broken.epub"), "--voice", "Ryan", "-o", join(dir, "x.m4b")], stderr: /import broken\.epub/ },
    { args: [epub, "-o", join(dir, "x.m4b")], stderr: /needs --voice/ },
    // The stand-in speaks silence, which no loudness target can be met with.
    { args: [epub, "--voice", "Ryan", "-o", join(dir, "loud"), "--preset", "podcast"], stderr: /nothing audible/ },
    { args: [epub, "--voice", "Ryan", "--volume", "11"], code: 2, stderr: /usage: orvane speak/ },
  ];
  for (const c of refused) {
    const failed = await book(...c.args).catch((e) => e);
    assert.equal(failed.code, c.code ?? 1, c.args.join(" "));
    assert.match(failed.stderr, c.stderr, c.args.join(" "));
  }
  assert.ok(!existsSync(join(dir, "x.m4b")), "no book is left by a refusal");
  assert.deepEqual(existsSync(join(dir, "loud")) ? readdirSync(join(dir, "loud")) : [], [], "no chapter file is left by a missed preset");
});
