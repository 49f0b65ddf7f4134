// OpenAI's own Node client against the speech API: speech with and without streaming, and a
// transcription.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import OpenAI, { toFile } from "openai";
import { startApp, startStandin, wav } from "./harness.mjs";

let standin, app, client;

before(async () => {
  standin = await startStandin({ latency: 0, audio_bytes: 48000, transcript: "the quick brown fox" });
  app = await startApp(standin, { settings: { tts_chunk_chars: "100" } });
  client = new OpenAI({ apiKey: app.key, baseURL: `${app.base}/v1`, maxRetries: 0 });
});
after(async () => {
  await app?.stop();
  standin?.stop();
});

test("audio.speech.create answers the audio", async () => {
  const res = await client.audio.speech.create({ model: "tts-1", voice: "Ryan", input: "Hello from Orvane.", response_format: "wav" });
  const bytes = Buffer.from(await res.arrayBuffer());
  assert.equal(bytes.subarray(0, 4).toString(), "RIFF");
  const data = bytes.indexOf("data");
  assert.equal(bytes.readUInt32LE(data + 4), 48000);
});

test("audio.speech.create streams a long text as it is spoken", async () => {
  const input = Array.from({ length: 5 }, (_, i) => `This is sentence ${i}, long enough to end a chunk of its own here.`).join(" ");
  const before = standin.requests().length;
  const res = await client.audio.speech.create({ model: "tts-1", voice: "Ryan", input, response_format: "pcm", stream_format: "audio" });
  let total = 0;
  for await (const piece of res.body) total += piece.length;
  const chunks = standin.requests().length - before;
  assert.ok(chunks >= 3);
  assert.equal(total, 48000 * chunks);
});

test("the client sees OpenAI's error shape", async () => {
  await assert.rejects(
    client.audio.speech.create({ model: "tts-1", voice: "Nobody", input: "Hello." }),
    (e) => e.status === 400 && e.message.includes("voice not found: Nobody") && e.param === "voice",
  );
  const wrong = new OpenAI({ apiKey: "orv-wrong", baseURL: `${app.base}/v1`, maxRetries: 0 });
  await assert.rejects(wrong.audio.speech.create({ model: "tts-1", voice: "Ryan", input: "Hello." }), (e) => e.status === 401);
});

test("audio.transcriptions.create reads the text back", async () => {
  const json = await client.audio.transcriptions.create({ file: await toFile(wav(1), "hello.wav"), model: "whisper-1" });
  assert.equal(json.text, "the quick brown fox");
  const text = await client.audio.transcriptions.create({ file: await toFile(wav(1), "hello.wav"), model: "whisper-1", response_format: "text" });
  assert.equal(String(text).trim(), "the quick brown fox");
});
