import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { makeWav, writeDialogScript } from "../support/app.mjs";
import { ttsInstalled } from "../support/app.mjs";
import { expect, test } from "../support/fixtures.mjs";

const assert = (cond, message) => expect(cond, message).toBe(true);

// The whole path a user takes: a project, a recording uploaded into it and played back with
// seeking, a storyline, a generation request that becomes a job with live events, and a
// backup exported through the save dialog.
test("projects, audio, media, jobs and backup work together through the bridge", async ({ openApp, fakeTTS }) => {
  const dir = mkdtempSync(join(tmpdir(), "orvane-e2e-media-"));
  const wav = makeWav(dir, "take one.wav");
  const backup = join(dir, "backup.zip");
  const script = writeDialogScript([{ path: backup }]);
  // A TTS service that is up but whose model fails: the job runs and fails at once.
  const tts = await fakeTTS({ health: [200], routes: { "/design": { status: 500, steps: [{ send: "model not loaded" }] } } });
  // The qwen plugin installed, so the application runs jobs and counts its service as started.
  const { page } = await openApp({ env: { ORVANE_DIALOG_SCRIPT: script, ORVANE_QWEN_URL: tts.url }, state: ttsInstalled });
  await page.waitForFunction(() => window.orvane.eventsConnected(), null, { timeout: 30000 });

  const got = await page.evaluate(async (wavPath) => {
    const o = window.orvane;
    const events = [];
    o.onEvent("job_event", (e) => events.push(e));
    const updates = [];
    o.onEvent("projects-updated", (e) => updates.push(e));
    const project = await o.CreateProject("E2E", "made by the browser test");
    const audio = await o.UploadAudio(project.id, wavPath);
    const listed = await o.ListAudio(project.id);
    const ranged = await fetch(`/audio/${audio.id}`, { headers: { Range: "bytes=0-43" } });
    const head = new Uint8Array(await ranged.arrayBuffer());
    const storyline = await o.CreateStoryline(project.id, "Scene");
    const clip = await o.AddStorylineClip(storyline.tracks[0].id, audio.id, null, 0.5, 1);
    const again = await o.GetStoryline(storyline.id);
    const jobID = await o.QwenDesign(project.id, "Greeting", "Hello there", { language: "en" });
    const deadline = Date.now() + 30000;
    while (!events.some((e) => e.job_id === jobID && e.type === "job_failed") && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 100));
    }
    const jobs = await o.ListJobs("");
    const refused = await o.UploadAudio("../outside", wavPath).then(
      () => "accepted",
      (e) => e,
    );
    await o.ExportProjectBackup(project.id);
    // The event travels the event stream, which may deliver it after the call's answer.
    const exported = Date.now() + 10000;
    while (updates.length === 0 && Date.now() < exported) await new Promise((r) => setTimeout(r, 50));
    await new Promise((r) => setTimeout(r, 300));
    return {
      project,
      audio,
      listed,
      status: ranged.status,
      contentRange: ranged.headers.get("content-range"),
      riff: String.fromCharCode(...head.slice(0, 4)),
      clip,
      clipTitle: again.tracks[0].clips[0].title,
      jobID,
      jobEvents: events.filter((e) => e.job_id === jobID).map((e) => e.type),
      job: jobs.find((j) => j.ID === jobID),
      refused,
      updates: updates.length,
    };
  }, wav);

  assert(got.audio.sample_rate === 44100 && got.audio.channels === 2, JSON.stringify(got.audio));
  // The recording's own length as ffprobe reads it (44,100 frames at 44.1 kHz), not the file's size
  // over its byte rate, which counted the header as sound.
  assert(Math.abs(got.audio.duration - 1) < 1e-6, `duration ${got.audio.duration}`);
  assert(got.listed.length === 1 && got.listed[0].id === got.audio.id, JSON.stringify(got.listed));
  assert(got.status === 206 && got.riff === "RIFF", `${got.status} ${got.riff}`);
  assert(/^bytes 0-43\/\d+$/.test(got.contentRange), got.contentRange);
  assert(got.clip.start === 0.5 && got.clipTitle === "take one.wav", JSON.stringify(got));
  // The job is claimed, reaches the service and fails with its answer.
  const lifecycle = got.jobEvents.filter((t) => t !== "job_log" && t !== "job_progress");
  assert(lifecycle[0] === "job_created" && lifecycle.at(-1) === "job_failed", got.jobEvents.join(","));
  assert(got.jobEvents.includes("job_log"), got.jobEvents.join(","));
  assert(got.job.Status === "failed" && got.job.Error.String === "qwen design error: 500 - model not loaded",
    JSON.stringify(got.job));
  assert(got.refused === 'invalid project id "../outside"', got.refused);
  assert(got.updates === 1, `projects-updated seen ${got.updates} times`);
  const entries = execFileSync("unzip", ["-Z1", backup]).toString().split("\n");
  assert(entries.includes("backup.sql") && entries.includes("project.json"), entries.join(","));
});
