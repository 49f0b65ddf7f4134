// The MCP SDK's client against `orvane mcp` (standard input and output) and the API's /mcp.

import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { binary, startApp, startStandin, wav } from "./harness.mjs";

let standin, app, dir;

before(async () => {
  standin = await startStandin({ latency: 0, audio_bytes: 48000, transcript: "heard by the stand-in" });
  app = await startApp(standin);
  dir = mkdtempSync(join(tmpdir(), "orvane-mcp-"));
});
after(async () => {
  await app?.stop();
  standin?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const text = (result) => result.content.find((c) => c.type === "text").text;

async function exercise(client, label) {
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name).sort();
  assert.deepEqual(names, ["create_script_from_text", "generate_script", "job_status", "list_projects", "list_voices", "speak", "speak_to_file", "transcribe"], label);

  const voices = JSON.parse(text(await client.callTool({ name: "list_voices", arguments: {} })));
  assert.ok(voices.data.some((v) => v.name === "Serena"), label);

  const spoken = await client.callTool({ name: "speak", arguments: { text: "Hello from MCP.", voice: "Serena", format: "wav" } });
  assert.equal(spoken.isError, false, label);
  const audio = spoken.content.find((c) => c.type === "audio");
  assert.equal(audio.mimeType, "audio/wav", label);
  assert.equal(Buffer.from(audio.data, "base64").subarray(0, 4).toString(), "RIFF", label);
  assert.equal(readFileSync(spoken.structuredContent.path).length, Buffer.from(audio.data, "base64").length, label);

  const status = await client.callTool({ name: "job_status", arguments: { job_id: spoken.structuredContent.job_id } });
  assert.equal(status.structuredContent.status, "completed", label);

  const target = join(dir, `${label}.mp3`);
  const toFile = await client.callTool({ name: "speak_to_file", arguments: { text: "To a file.", voice: "serena", path: target } });
  assert.equal(toFile.isError, false, label);
  assert.equal(readFileSync(target).subarray(0, 1)[0], 0xff, `${label}: an MP3 frame`);

  const missing = await client.callTool({ name: "speak", arguments: { text: "Hi.", voice: "Nobody" } });
  assert.equal(missing.isError, true, label);
  assert.match(text(missing), /voice not found: Nobody/, label);

  writeFileSync(join(dir, "in.wav"), wav(1));
  const heard = await client.callTool({ name: "transcribe", arguments: { path: join(dir, "in.wav"), language: "en" } });
  assert.equal(heard.structuredContent.text, "heard by the stand-in", label);

  const script = await client.callTool({
    name: "create_script_from_text",
    arguments: { name: `Dialogue ${label}`, text: "Ann: Good morning.\nBob: Morning, Ann." },
  });
  assert.equal(script.isError, false, `${label}: ${text(script)}`);
  const made = await client.callTool({
    name: "generate_script",
    arguments: { script_id: script.structuredContent.id, voices: { Ann: "Serena", Bob: "Ryan" } },
  });
  assert.equal(made.isError, false, `${label}: ${text(made)}`);
  assert.equal(made.structuredContent.job_ids.length, 2, label);
  assert.ok(made.structuredContent.storyline_id, label);
}

test("over HTTP at /mcp with the key", async () => {
  const client = new Client({ name: "orvane-test", version: "1.0.0" });
  await client.connect(
    new StreamableHTTPClientTransport(new URL(`${app.base}/mcp`), { requestInit: { headers: { Authorization: `Bearer ${app.key}` } } }),
  );
  await exercise(client, "http");
  await client.close();

  const stranger = new Client({ name: "orvane-test", version: "1.0.0" });
  await assert.rejects(stranger.connect(new StreamableHTTPClientTransport(new URL(`${app.base}/mcp`))));
});

test("over standard input and output through orvane mcp", async () => {
  const client = new Client({ name: "orvane-test", version: "1.0.0" });
  await client.connect(
    new StdioClientTransport({
      command: binary(),
      args: ["mcp", "--data-dir", app.dataRoot],
      env: { ...process.env, ORVANE_NO_SECRET_SERVICE: "1" },
      stderr: "inherit",
    }),
  );
  await exercise(client, "stdio");
  await client.close();
});
