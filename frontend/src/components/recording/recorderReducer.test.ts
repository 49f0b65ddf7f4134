import { describe, expect, it } from "vitest";
import {
  MAX_RECORDING_SECONDS,
  type RecorderAction,
  type RecorderState,
  type Take,
  initialRecorder,
  meterLevel,
  recorderReducer,
  recordingName,
} from "./recorderReducer";

const take: Take = { url: "blob:1", mimeType: "audio/webm;codecs=opus", bytes: 4000, seconds: 2.5 };
const run = (actions: RecorderAction[], from: RecorderState = initialRecorder) => actions.reduce(recorderReducer, from);
const recording: RecorderAction[] = [{ type: "start" }, { type: "granted" }];
const recorded: RecorderAction[] = [...recording, { type: "stop" }, { type: "stopped", take }];

describe("recorder", () => {
  it.each<{ name: string; actions: RecorderAction[]; phase: RecorderState["phase"]; check?: (s: RecorderState) => void }>([
    { name: "a start waits for the microphone", actions: [{ type: "start" }], phase: "requesting" },
    { name: "a granted microphone records from zero", actions: recording, phase: "recording", check: (s) => expect(s.elapsed).toBe(0) },
    {
      name: "a refused microphone says why and records nothing",
      actions: [{ type: "start" }, { type: "denied", error: "Permission denied" }],
      phase: "idle",
      check: (s) => expect(s.error).toBe("Permission denied"),
    },
    {
      name: "ticks move the timer and the meter; the level stays within 0..1 and time never runs back",
      actions: [...recording, { type: "tick", elapsed: 1.5, level: 3 }, { type: "tick", elapsed: 1.2, level: -1 }],
      phase: "recording",
      check: (s) => expect([s.elapsed, s.level]).toEqual([1.5, 0]),
    },
    { name: "a take that reaches the limit stops by itself", actions: [...recording, { type: "tick", elapsed: MAX_RECORDING_SECONDS, level: 0.5 }], phase: "stopping" },
    { name: "stop, then the take arrives", actions: recorded, phase: "recorded", check: (s) => expect([s.take, s.elapsed]).toEqual([take, 2.5]) },
    {
      name: "an empty take is no take",
      actions: [...recording, { type: "stop" }, { type: "stopped", take: { ...take, bytes: 0 } }],
      phase: "idle",
      check: (s) => expect([s.take, s.error]).toEqual([null, "Nothing was recorded"]),
    },
    {
      name: "a recorder that ends by itself (the device went away) still hands over its take",
      actions: [...recording, { type: "stopped", take }],
      phase: "recorded",
    },
    { name: "discard forgets the take", actions: [...recorded, { type: "discard" }], phase: "idle", check: (s) => expect(s.take).toBeNull() },
    { name: "keep uploads the take", actions: [...recorded, { type: "keep" }], phase: "uploading" },
    {
      name: "a kept take is named and the recorder is ready again",
      actions: [...recorded, { type: "keep" }, { type: "kept", name: "Recording.webm" }],
      phase: "idle",
      check: (s) => expect([s.take, s.kept]).toEqual([null, "Recording.webm"]),
    },
    {
      name: "a failed upload keeps the take to try again",
      actions: [...recorded, { type: "keep" }, { type: "keepFailed", error: "not an audio file: x" }],
      phase: "recorded",
      check: (s) => expect([s.take, s.error]).toEqual([take, "not an audio file: x"]),
    },
    { name: "a new start throws a waiting take away", actions: [...recorded, { type: "start" }], phase: "requesting", check: (s) => expect(s.take).toBeNull() },
    // actions that do not fit the phase change nothing
    { name: "stop before the microphone opened", actions: [{ type: "start" }, { type: "stop" }], phase: "requesting" },
    { name: "start while recording", actions: [...recording, { type: "start" }], phase: "recording" },
    { name: "keep while recording", actions: [...recording, { type: "keep" }], phase: "recording" },
    { name: "start while uploading", actions: [...recorded, { type: "keep" }, { type: "start" }], phase: "uploading" },
    { name: "discard while uploading", actions: [...recorded, { type: "keep" }, { type: "discard" }], phase: "uploading" },
    { name: "a late grant after a refusal", actions: [{ type: "start" }, { type: "denied", error: "no" }, { type: "granted" }], phase: "idle" },
  ])("$name", ({ actions, phase, check }) => {
    const s = run(actions);
    expect(s.phase).toBe(phase);
    check?.(s);
  });

  it("names a take by its local time and its container", () => {
    const at = new Date(2026, 11, 8, 9, 5, 3);
    expect(recordingName(at, "audio/webm;codecs=opus")).toBe("Recording 2026-12-08 09.05.03.webm");
    expect(recordingName(at, "audio/ogg; codecs=opus")).toMatch(/\.ogg$/);
    expect(recordingName(at, "audio/mp4")).toMatch(/\.m4a$/);
    expect(recordingName(at, "")).toMatch(/\.webm$/);
  });

  it.each([
    ["silence", new Float32Array(256), 0],
    ["a full-scale square", new Float32Array(256).fill(1), 1],
    ["-20 dB", new Float32Array(256).fill(0.1), 2 / 3],
    ["-80 dB shows nothing", new Float32Array(256).fill(0.0001), 0],
    ["no samples", new Float32Array(0), 0],
  ])("meter level of %s", (_, samples, want) => {
    expect(meterLevel(samples)).toBeCloseTo(want, 5);
  });
});
