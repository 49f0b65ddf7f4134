import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { expect, test } from "../support/fixtures.mjs";

// The whole speech path with nothing faked: the first start installs the runtime from the
// bundles beside the executable, both plugins install offline, the real TTS service speaks one
// design, one custom and one clone job, and the real transcription service hears them back.
const SENTENCES = {
  design: "We will meet at the station at seven tomorrow morning.",
  custom: "She opened the window to let the fresh air into the room.",
  clone: "A large bowl of soup was waiting for them on the kitchen table.",
};
const REFERENCE = "The birch canoe slid on the smooth planks. Glue the sheet to the dark blue background.";

function words(text) {
  return text.toLowerCase().match(/[a-z']+/g) ?? [];
}

function wordErrorRate(reference, hypothesis) {
  const r = words(reference);
  const h = words(hypothesis);
  let row = Array.from({ length: h.length + 1 }, (_, j) => j);
  for (let i = 1; i <= r.length; i++) {
    const next = [i];
    for (let j = 1; j <= h.length; j++) {
      next[j] = Math.min(row[j] + 1, next[j - 1] + 1, row[j - 1] + (r[i - 1] === h[j - 1] ? 0 : 1));
    }
    row = next;
  }
  return row[h.length] / Math.max(1, r.length);
}

test.describe.configure({ mode: "serial" });

test("generated speech of every mode is transcribed back to its text", async ({ openApp }) => {
  test.setTimeout(20 * 60_000);
  const dir = mkdtempSync(join(tmpdir(), "orvane-e2e-roundtrip-"));
  const reference = join(dir, "reference.wav");
  execFileSync("sh", ["-c", 'printf "%s" "$1" > "$2.txt" && text2wave -eval "(voice_cmu_us_slt_arctic_hts)" -o "$2" "$2.txt"',
    "sh", REFERENCE, reference]);

  const { app, page } = await openApp({ fixedPorts: true });
  const call = (op, ...args) => page.evaluate(([op, args]) => window.orvane[op](...args), [op, args]);

  // First start: the base runtime installs by itself.
  await expect
    .poll(() => (app.dataRoot() ? existsSync(join(app.dataRoot(), "runtime", "runtime_manifest.json")) : false), {
      timeout: 120_000,
    })
    .toBe(true);
  await call("InstallPlugin", "qwen");
  await call("InstallPlugin", "whisper");
  const plugins = await call("ListPlugins");
  for (const name of ["qwen", "whisper"]) {
    const row = plugins.find((p) => p.Name === name);
    expect(row?.InstallStatus, JSON.stringify(row)).toBe("installed");
  }

  // The TTS service measures its voices before it answers; jobs sent earlier would use up the
  // client's readiness wait on a loaded machine.
  await expect
    .poll(async () => (await fetch("http://127.0.0.1:12804/health").catch(() => null))?.status ?? 0, {
      timeout: 300_000,
      intervals: [1000],
    })
    .toBe(200);

  const project = await call("CreateProject", "Round trip", "");
  const uploaded = await call("UploadAudio", project.id, reference);
  const jobs = {
    design: await call("QwenDesign", project.id, "Design", SENTENCES.design, {
      language: "en", instruct: "A calm female voice.", sample_rate: 24000 }),
    custom: await call("QwenCustom", project.id, "Custom", SENTENCES.custom, {
      language: "en", timbre: "Vivian", sample_rate: 22050 }),
    clone: await call("Qwen", project.id, "Clone", SENTENCES.clone, [uploaded.path], {
      language: "en", ref_text: REFERENCE, sample_rate: 24000 }),
  };

  const finished = async () => {
    const all = await call("ListJobs", "");
    return Object.values(jobs).map((id) => all.find((j) => j.ID === id)?.Status);
  };
  await expect.poll(finished, { timeout: 10 * 60_000, intervals: [2000] }).toEqual(["completed", "completed", "completed"]);

  const generated = await call("ListGenerated", project.id);
  const heard = {};
  for (const [mode, id] of Object.entries(jobs)) {
    const record = generated.find((g) => (g.JobID?.String ?? g.JobID) === id);
    expect(record, `generated audio of the ${mode} job`).toBeTruthy();
    // The transcription service may still be loading its model right after the install.
    await expect
      .poll(
        async () => {
          try {
            heard[mode] = await call("WhisperTranscribe", record.OutputPath, "en");
            return true;
          } catch (e) {
            return String(e);
          }
        },
        { timeout: 120_000, intervals: [1000] },
      )
      .toBe(true);
  }
  const refText = Object.keys(jobs).map((m) => SENTENCES[m]).join(" ");
  const hypText = Object.keys(jobs).map((m) => heard[m]).join(" ");
  const wer = wordErrorRate(refText, hypText);
  console.log(`round-trip word error rate ${wer.toFixed(3)}: ${JSON.stringify(heard)}`);
  expect(wer, JSON.stringify(heard)).toBeLessThanOrEqual(0.1);
  rmSync(dir, { recursive: true, force: true });
});
