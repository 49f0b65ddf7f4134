import { describe, expect, it } from "vitest";
import type { InstallEvent } from "./installer";
import { applyDownloadEvent, applyPluginInstallEvent, enabledBadge, healthSummary, overlayOpen, settingValues, shownStatus, statusDot } from "./plugins";

describe("plugin status", () => {
  it.each([
    { row: "running", event: undefined, shown: "running", dot: "green" },
    { row: "stopped", event: "loading", shown: "loading", dot: "orange" },
    { row: "running", event: "stopped", shown: "stopped", dot: "red" },
    { row: "", event: undefined, shown: "stopped", dot: "red" },
    { row: "failed", event: undefined, shown: "failed", dot: "red" },
  ])("row $row with event $event shows $shown", ({ row, event, shown, dot }) => {
    const status = shownStatus({ Name: "qwen", ServiceStatus: row }, event ? { qwen: event } : { whisper: "running" });
    expect(status).toBe(shown);
    expect(statusDot(status)).toBe(dot);
  });

  it.each([
    [true, "loading", "Starting"],
    [true, "running", "Enabled"],
    [false, "loading", "Disabled"],
  ] as const)("enabled %s and %s is %s", (Enabled, status, badge) => {
    expect(enabledBadge({ Enabled }, status)).toBe(badge);
  });
});

describe("install overlay of a plugin", () => {
  const start = overlayOpen("Initializing", "Starting installation of Whisper...");

  it("follows progress, steps and lines until completion", () => {
    const events: InstallEvent[] = [
      { status: "running", progress: 10, step: "Creating venv", message: "Creating venv" },
      { status: "running", logLine: "Collecting numpy", message: "ignored when a log line is there" },
      { status: "running", progress: 60 },
      { status: "completed", progress: 100, message: "Installed" },
    ];
    let s = start;
    const outcomes = events.map((e) => {
      const r = applyPluginInstallEvent(s, e);
      s = r.state;
      return r.outcome;
    });
    expect(outcomes).toEqual([null, null, null, "completed"]);
    expect(s.step).toBe("Creating venv");
    expect(s.progress).toBe(100);
    expect(s.log).toEqual(["Starting installation of Whisper...", "Creating venv", "Collecting numpy", "Installed"]);
  });

  it.each([
    { e: { status: "failed", message: "pip failed" }, outcome: "failed", last: "\u274C pip failed" },
    { e: { status: "failed" }, outcome: null, last: "Starting installation of Whisper..." },
    { e: { status: "completed", progress: 90 }, outcome: null, last: "Starting installation of Whisper..." },
  ])("event $e ends with $outcome", ({ e, outcome, last }) => {
    const r = applyPluginInstallEvent(start, e);
    expect(r.outcome).toBe(outcome);
    expect(r.state.log[r.state.log.length - 1]).toBe(last);
  });
});

describe("model download overlay", () => {
  it("only rises, logs each message as the step, and knows how the task ended", () => {
    let s = overlayOpen("Downloading", "Starting model download...");
    const seen: unknown[] = [];
    for (const e of [
      { progress: 40, message: "Fetching design model" },
      { progress: 20, message: "Fetching clone model" },
      { message: "plain line" },
      { progress: 100, message: "Done fetching" },
      { message: "All models downloaded" },
    ] as InstallEvent[]) {
      const r = applyDownloadEvent(s, e);
      s = r.state;
      seen.push([r.state.progress, r.state.step, r.hide, r.outcome]);
    }
    expect(seen).toEqual([
      [40, "Fetching design model", false, null],
      [40, "Fetching clone model", false, null],
      [40, "plain line", false, null],
      [100, "Done fetching", true, null],
      [100, "All models downloaded", false, "completed"],
    ]);
    expect(s.log[0]).toBe("Starting model download...");
  });

  it.each(["Download failed: exit status 1", "\u274C Failed to start: no such file"])("%s is a failure", (message) => {
    expect(applyDownloadEvent(overlayOpen("Downloading", "x"), { message }).outcome).toBe("failed");
  });

  it("falls back to the default models", () => {
    expect(settingValues({ whisper_model: "medium", qwen_voice_clone_model: "" })).toEqual({
      qwen_voice_design_model: "Qwen3-TTS-12Hz-1.7B-VoiceDesign",
      qwen_voice_clone_model: "Qwen3-TTS-12Hz-0.6B-Base",
      qwen_voice_custom_model: "Qwen3-TTS-12Hz-1.7B-CustomVoice",
      whisper_model: "medium",
    });
  });
});

describe("service health in the plugins view", () => {
  it.each([
    {
      what: "a GPU service with two models and a third loading",
      health: {
        status: "ok",
        device: "cuda:0",
        dtype: "float16",
        models: [
          { mode: "clone", name: "Qwen/Qwen3-TTS-12Hz-0.6B-Base", bytes: 1.2e9 },
          { mode: "design", name: "Qwen/Qwen3-TTS-12Hz-1.7B-VoiceDesign", bytes: 3.4e9 },
        ],
        loading: { model: "Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice", progress: 42.6 },
      },
      shown: {
        device: "cuda:0 · float16",
        models: ["Qwen3-TTS-12Hz-0.6B-Base (1.2 GB)", "Qwen3-TTS-12Hz-1.7B-VoiceDesign (3.4 GB)"],
        loading: { text: "Loading Qwen3-TTS-12Hz-0.6B-CustomVoice", progress: 43 },
        note: "",
      },
    },
    {
      what: "a first start still downloading",
      health: { status: "loading", progress: 30, step: "downloaded Qwen/x: model.safetensors (2 of 3)", device: "cpu", dtype: "float32", models: [], loading: null },
      shown: { device: "cpu · float32", models: [], loading: { text: "Loading: downloaded Qwen/x: model.safetensors (2 of 3)", progress: 30 }, note: "" },
    },
    {
      what: "a recogniser that fell back to the CPU",
      health: { status: "ok", device: "cpu", dtype: "int8", device_note: "the GPU cannot run faster-whisper here", models: [{ name: "tiny" }] },
      shown: { device: "cpu · int8", models: ["tiny"], loading: null, note: "the GPU cannot run faster-whisper here" },
    },
    { what: "the offline engine", health: { status: "ok", dtype: "default", models: [] }, shown: { device: "cpu", models: [], loading: null, note: "" } },
  ])("$what", ({ health, shown }) => {
    expect(healthSummary(health)).toEqual(shown);
  });

  it("shows nothing for a service that did not answer", () => {
    expect(healthSummary(null)).toBeNull();
  });
});
