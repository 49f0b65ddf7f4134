// The speech API as curl sees it: who is refused and how (a full queue too), each output format as
// ffprobe reads it, and streaming that starts before the last chunk is asked for.

import { execFile } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { promisify } from "node:util";
import { startApp, startStandin, until, wav } from "./harness.mjs";

const run = promisify(execFile);
const AUDIO_BYTES = 48000; // one second at 24 kHz, 16-bit mono, per request
let standin, app, dir;

before(async () => {
  standin = await startStandin({ latency: 0, audio_bytes: AUDIO_BYTES, transcript: "hello from the server" });
  app = await startApp(standin, { settings: { tts_chunk_chars: "100" } });
  dir = mkdtempSync(join(tmpdir(), "orvane-api-curl-"));
});
after(async () => {
  await app?.stop();
  standin?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

let requestFiles = 0;
// curl's status, headers and body file for a request to path.
async function curl(path, { key = app.key, headers = [], json, data, form = [], out = join(dir, "body") } = {}) {
  const args = ["-s", "-o", out, "-D", "-", "-w", "%{http_code}", `${app.base}${path}`];
  if (key !== null) args.push("-H", `Authorization: Bearer ${key}`);
  for (const h of headers) args.push("-H", h);
  if (json !== undefined) {
    // One file per request: requests may be in flight together.
    const file = join(dir, `request-${++requestFiles}.json`);
    writeFileSync(file, JSON.stringify(json));
    args.push("-H", "Content-Type: application/json", "--data-binary", `@${file}`);
  }
  if (data) args.push("--data-binary", data);
  for (const f of form) args.push("-F", f);
  const { stdout } = await run("curl", args, { maxBuffer: 1 << 20 });
  const status = Number(stdout.slice(-3));
  const head = stdout.slice(0, -3).toLowerCase();
  return { status, head, body: () => readFileSync(out), json: () => JSON.parse(readFileSync(out, "utf8")) };
}

const speech = (extra = {}) => ({ model: "tts-1", input: "Hello there.", voice: "Ryan", ...extra });

test("refusals: key, Host, origin, input, voice, length, engine", async () => {
  const cases = [
    { name: "no key", key: null, status: 401, code: "invalid_api_key" },
    { name: "a wrong key", key: "orv-0000", status: 401, code: "invalid_api_key" },
    { name: "a rebound Host", headers: [`Host: attacker.example:${app.port}`], status: 403, code: "host_not_allowed" },
    { name: "a page of another origin", headers: ["Origin: https://evil.example"], status: 403, code: "origin_not_allowed" },
    { name: "an empty input", json: speech({ input: "" }), status: 400, param: "input" },
    { name: "an unknown voice", json: speech({ voice: "Nobody" }), status: 400, message: "voice not found: Nobody" },
    { name: "100,001 characters", json: speech({ input: "a".repeat(100001) }), status: 413, param: "input" },
  ];
  const before = standin.requests().length;
  for (const c of cases) {
    const r = await curl("/v1/audio/speech", { json: speech(), ...c });
    assert.equal(r.status, c.status, c.name);
    const e = r.json().error;
    assert.ok(e && typeof e.message === "string" && "type" in e && "param" in e && "code" in e, c.name);
    if (c.code) assert.equal(e.code, c.code, c.name);
    if (c.param) assert.equal(e.param, c.param, c.name);
    if (c.message) assert.equal(e.message, c.message, c.name);
  }
  assert.equal(standin.requests().length, before, "no refused request reached the speech server");

  // A page the user allowed may call; localhost and [::1] name this server too.
  await app.call("SetSetting", "api_allowed_origins", "https://chat.example");
  for (const headers of [["Origin: https://chat.example"], [`Host: localhost:${app.port}`], [`Host: [::1]:${app.port}`]]) {
    const r = await curl("/v1/audio/voices", { headers });
    assert.equal(r.status, 200, headers[0]);
  }

  // With no engine that can speak, the answer says so and when to come back.
  await app.call("SetSetting", "tts_engine", "local");
  const down = await curl("/v1/audio/speech", { json: speech() });
  assert.equal(down.status, 503);
  assert.match(down.head, /retry-after: \d+/);
  await app.call("SetSetting", "tts_engine", "remote");
});

test("beyond 32 waiting speech requests: 429 with Retry-After, until they end", async () => {
  // The speech server holds the first request for good: every job waits behind it.
  standin.rescript({ answer: "stall" });
  const pending = async () => (await curl("/health")).json().pending_speech;
  // Half are MCP's long texts, answered with their job at once; they count until their job ends.
  const long = "A sentence that waits its turn. ".repeat(150);
  for (let id = 1; id <= 16; id++) {
    const res = await fetch(`${app.base}/mcp`, {
      method: "POST",
      headers: { Authorization: `Bearer ${app.key}`, "Content-Type": "application/json", Accept: "application/json, text/event-stream" },
      body: JSON.stringify({ jsonrpc: "2.0", id, method: "tools/call", params: { name: "speak", arguments: { text: long, voice: "Ryan" } } }),
    });
    assert.equal((await res.json()).result.structuredContent.status, "queued");
  }
  // Half are held open, each waiting for its audio.
  const held = Array.from({ length: 16 }, (_, i) => curl("/v1/audio/speech", { json: speech(), out: join(dir, `held-${i}`) }));
  await until(async () => (await pending()) === 32, "32 pending requests");

  const refused = await curl("/v1/audio/speech", { json: speech() });
  assert.equal(refused.status, 429);
  assert.match(refused.head, /retry-after: \d+/);
  assert.deepEqual(refused.json(), {
    error: { message: "too many speech requests are waiting; try again shortly", type: "rate_limit_error", param: null, code: "rate_limit_exceeded" },
  });

  // The queued jobs first, so that none starts when the stalled one ends.
  for (const status of ["queued", "running"])
    for (const j of (await app.call("ListJobs", status)) ?? []) await app.call("CancelJob", j.ID);
  for (const r of await Promise.all(held)) assert.equal(r.status, 500);
  await until(async () => (await pending()) === 0, "every place given back");
  standin.rescript({ latency: 0, audio_bytes: AUDIO_BYTES });
  assert.equal((await curl("/v1/audio/speech", { json: speech() })).status, 200);
});

test("each format is what it says, pcm has exactly the samples, speed is clamped and said", async () => {
  const expect = { mp3: "mp3", opus: "ogg", aac: "aac", flac: "flac", wav: "wav" };
  for (const [format, container] of Object.entries(expect)) {
    const out = join(dir, `speech.${format}`);
    const r = await curl("/v1/audio/speech", { json: speech({ response_format: format }), out });
    assert.equal(r.status, 200, format);
    const { stdout } = await run("ffprobe", ["-v", "error", "-show_entries", "format=format_name,duration", "-of", "json", out]);
    const info = JSON.parse(stdout).format;
    assert.equal(info.format_name, container, format);
    assert.ok(Math.abs(Number(info.duration) - 1) < 0.1, `${format}: ${info.duration} s`);
  }
  const pcm = await curl("/v1/audio/speech", { json: speech({ response_format: "pcm" }), out: join(dir, "speech.pcm") });
  assert.equal(pcm.status, 200);
  assert.equal(pcm.body().length, AUDIO_BYTES);

  const fast = await curl("/v1/audio/speech", { json: speech({ speed: 3, response_format: "wav" }) });
  assert.equal(fast.status, 200);
  assert.match(fast.head, /x-orvane-speed-clamped: 3 -> 2/);
  assert.equal(standin.requests().at(-1).json.speed, 2);
});

test("voices, models, health, transcription and the job in the queue", async () => {
  const voices = (await curl("/v1/audio/voices")).json();
  assert.equal(voices.object, "list");
  const ryan = voices.data.find((v) => v.name === "Ryan");
  assert.deepEqual(Object.keys(ryan).sort(), ["id", "language", "mode", "name", "preview_url"]);
  assert.equal(ryan.mode, "custom");
  // A voice by its id.
  assert.equal((await curl("/v1/audio/speech", { json: speech({ voice: { id: ryan.id } }) })).status, 200);

  const models = (await curl("/v1/models")).json();
  assert.ok(models.data.some((m) => m.id === "tts-1") && models.data.some((m) => m.id.includes("Qwen3-TTS")));
  assert.equal((await curl("/health")).json().status, "ok");

  writeFileSync(join(dir, "hello.wav"), wav(2));
  const srt = await curl("/v1/audio/transcriptions", {
    form: [`file=@${join(dir, "hello.wav")}`, "model=whisper-1", "response_format=srt"],
  });
  assert.equal(srt.status, 200);
  assert.equal(srt.body().toString(), "1\n00:00:00,000 --> 00:00:02,000\nhello from the server\n\n");

  const jobs = await app.call("ListJobs", "");
  assert.ok(jobs.length > 0);
  for (const j of jobs) assert.equal(JSON.parse(j.Payload).client, "API");
  const projects = await app.call("ListProjects");
  assert.ok(projects.some((p) => p.name === "API"));
});

test("a streamed answer starts before the last chunk is asked for", async () => {
  standin.rescript({ latency: 0.4, audio_bytes: AUDIO_BYTES });
  const sentences = Array.from({ length: 8 }, (_, i) => `Sentence number ${i} is here to make this text long enough.`);
  const input = sentences.join(" ");
  for (const stream_format of ["audio", "sse"]) {
    const before = standin.requests().length;
    const res = await fetch(`${app.base}/v1/audio/speech`, {
      method: "POST",
      headers: { Authorization: `Bearer ${app.key}`, "Content-Type": "application/json" },
      body: JSON.stringify({ input, voice: "Ryan", response_format: "pcm", stream_format }),
    });
    assert.equal(res.status, 200);
    const reader = res.body.getReader();
    let firstAt = 0;
    let bytes = Buffer.alloc(0);
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (!firstAt && value.length) firstAt = Date.now() / 1000;
      bytes = Buffer.concat([bytes, Buffer.from(value)]);
    }
    const asked = standin.requests().slice(before).filter((r) => r.path === "/v1/audio/speech");
    assert.ok(asked.length >= 3, `${asked.length} chunks`);
    const lastStart = Math.max(...asked.map((r) => r.start));
    assert.ok(firstAt < lastStart, `${stream_format}: first bytes at ${firstAt}, last chunk asked at ${lastStart}`);
    if (stream_format === "audio") {
      assert.equal(bytes.length, AUDIO_BYTES * asked.length);
    } else {
      const events = bytes.toString().split("\n\n").filter((e) => e).map((e) => JSON.parse(e.replace(/^data: /, "")));
      assert.equal(events.at(-1).type, "speech.audio.done");
      const audio = events.filter((e) => e.type === "speech.audio.delta").map((e) => Buffer.from(e.audio, "base64"));
      assert.equal(Buffer.concat(audio).length, AUDIO_BYTES * asked.length);
    }
  }
  standin.rescript({ latency: 0, audio_bytes: AUDIO_BYTES });
});
