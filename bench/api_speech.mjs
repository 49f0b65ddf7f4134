// The speech API's figures, against their anchors measured in the same run, with the stand-in GPU
// server (tests/fixtures/remote_standin.py) answering each speech request after a fixed latency:
//   - time to the first audio byte of a 2,000-character input, streamed and not, against the
//     stand-in alone answering the first chunk;
//   - GET /v1/audio/voices requests per second (wrk) against the bridge's own round trip
//     (POST /bridge/call/GetSettings);
//   - a 200-character request through the API against the same job queued through the bridge,
//     to its completion.
//
//   ORVANE_BIN=build/bench/orvane node bench/api_speech.mjs [rounds] [wrk seconds]
// Prints one JSON object.

import { execFile } from "node:child_process";
import { writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { startApp, startStandin } from "../tests/api_clients/harness.mjs";

const run = promisify(execFile);
const rounds = Number(process.argv[2] ?? 3);
const wrkSeconds = Number(process.argv[3] ?? 10);
const LATENCY = 0.25; // seconds the stand-in takes per request, standing in for a GPU server
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor((a.length - 1) / 2)];

const standin = await startStandin({ latency: LATENCY, audio_bytes: 48000 });
const app = await startApp(standin, { settings: { tts_chunk_chars: "600" } });
const dir = mkdtempSync(join(tmpdir(), "orvane-api-bench-"));
const auth = { Authorization: `Bearer ${app.key}`, "Content-Type": "application/json" };
const sentence = "The committee decided to postpone the meeting until the end of next week. ";
const text = (n) => sentence.repeat(Math.ceil(n / sentence.length)).slice(0, n);

async function firstByte(body) {
  const t0 = performance.now();
  const res = await fetch(`${app.base}/v1/audio/speech`, { method: "POST", headers: auth, body: JSON.stringify(body) });
  const reader = res.body.getReader();
  let first = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    if (!first && value?.length) first = performance.now() - t0;
  }
  if (res.status !== 200) throw new Error(`speech answered ${res.status}`);
  return { first, total: performance.now() - t0 };
}

async function standinAlone(input) {
  const t0 = performance.now();
  const res = await fetch(`${standin.url}/v1/audio/speech`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ input, voice: "Ryan", task_type: "CustomVoice" }),
  });
  await res.arrayBuffer();
  return performance.now() - t0;
}

const out = { stand_in_latency_s: LATENCY };
try {
  const long = text(2000);
  const firstChunk = long.slice(0, 600);
  const streamed = [], whole = [], alone = [];
  for (let i = 0; i < rounds; ++i) {
    streamed.push(await firstByte({ input: long, voice: "Ryan", response_format: "pcm", stream_format: "audio" }));
    whole.push(await firstByte({ input: long, voice: "Ryan", response_format: "pcm" }));
    alone.push(await standinAlone(firstChunk));
  }
  out.ttfb_streamed_ms = median(streamed.map((r) => r.first));
  out.ttfb_whole_ms = median(whole.map((r) => r.first));
  out.first_chunk_standin_alone_ms = median(alone);
  out.total_streamed_ms = median(streamed.map((r) => r.total));

  // Requests per second that one route holds, with the same client and load.
  const lua = join(dir, "bridge.lua");
  const wrk = async (args) => {
    const { stdout } = await run("wrk", ["-t1", "-c8", `-d${wrkSeconds}s`, ...args], { maxBuffer: 1 << 20 });
    return Number(stdout.match(/Requests\/sec:\s+([\d.]+)/)[1]);
  };
  out.voices_rps = await wrk(["-H", `Authorization: Bearer ${app.key}`, `${app.base}/v1/audio/voices`]);
  const bridge = app.bridge;
  writeFileSync(
    lua,
    `wrk.method = "POST"\nwrk.body = "[]"\nwrk.headers["Content-Type"] = "application/json"\n` +
      `wrk.headers["X-Orvane-Token"] = "${bridge.token}"\nwrk.headers["Origin"] = "${bridge.origin}"\n`,
  );
  out.bridge_rps = await wrk(["-s", lua, `${bridge.origin}/bridge/call/GetSettings`]);

  // The same 200-character job, through the API and through the bridge, to its completion.
  const short = text(200);
  const viaAPI = [], viaBridge = [];
  const projects = await app.call("ListProjects");
  const project = projects.find((p) => p.name === "API") ?? (await app.call("CreateProject", "API", ""));
  for (let i = 0; i < rounds * 3; ++i) {
    viaAPI.push((await firstByte({ input: short, voice: "Ryan", response_format: "wav" })).total);
    const t0 = performance.now();
    const id = await app.call("QwenCustom", project.id, "bench", short, { timbre: "Ryan", language: "Auto" });
    for (;;) {
      const job = (await app.call("ListJobs", ""))?.find((j) => j.ID === id);
      if (job?.Status === "completed") break;
      if (job?.Status === "failed") throw new Error(`bridge job failed`);
      await new Promise((r) => setTimeout(r, 5));
    }
    viaBridge.push(performance.now() - t0);
  }
  out.request_200_api_ms = median(viaAPI);
  out.request_200_bridge_ms = median(viaBridge);
  out.request_200_added_ms = out.request_200_api_ms - out.request_200_bridge_ms;
} finally {
  await app.stop();
  standin.stop();
  rmSync(dir, { recursive: true, force: true });
}
console.log(JSON.stringify(out));
