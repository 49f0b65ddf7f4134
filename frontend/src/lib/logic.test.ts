import { describe, expect, it } from "vitest";
import type { GeneratedAudioRecord, PluginRow, SettingsData } from "../bridge";
import { dropRefusal } from "./drops";
import { defaultTitle, formatClock, formatDuration } from "./format";
import { mapGenerated, referenceFromGenerated } from "./generated";
import { applyInstallEvent, initialInstallerState, installFinished, maxLogLines } from "./installer";
import { pageCount, pageNumbers, pageSlice } from "./pager";
import { logLineTone, pluginState, servedState, servicesReady } from "./services";

describe("pager", () => {
  it.each([
    [1, 1, [1]],
    [1, 2, [1, 2]],
    [1, 3, [1, 2, 3]],
    [1, 5, [1, 2, "...", 5]],
    [3, 5, [1, 2, 3, 4, 5]],
    [4, 5, [1, "...", 3, 4, 5]],
    [5, 10, [1, "...", 4, 5, 6, "...", 10]],
    [9, 10, [1, "...", 8, 9, 10]],
    [10, 10, [1, "...", 9, 10]],
  ] as const)("page %i of %i shows %j", (current, last, want) => {
    expect(pageNumbers(current, last)).toEqual(want);
  });

  it("slices six to a page and counts an empty list as one page", () => {
    const items = Array.from({ length: 13 }, (_, i) => i);
    expect(pageCount(items.length, 6)).toBe(3);
    expect(pageSlice(items, 3, 6)).toEqual([12]);
    expect(pageCount(0, 6)).toBe(1);
  });
});

describe("time formats", () => {
  it.each([
    [0, "0s"],
    [null, "0s"],
    [undefined, "0s"],
    [NaN, "0s"],
    [0.4, "0s"],
    [42.4, "42s"],
    [59.6, "60s"],
    [60, "1m 0s"],
    [125, "2m 5s"],
    [3725.2, "62m 5s"],
  ])("duration %s reads %s", (seconds, want) => {
    expect(formatDuration(seconds)).toBe(want);
  });

  it.each([
    [0, "00:00"],
    [-3, "00:00"],
    [NaN, "00:00"],
    [5.9, "00:05"],
    [65, "01:05"],
    [600, "10:00"],
    [6000, "100:00"],
  ])("player time %s reads %s", (seconds, want) => {
    expect(formatClock(seconds)).toBe(want);
  });
});

describe("default title", () => {
  it("is the project name, an underscore and eight characters of the alphabet", () => {
    expect(defaultTitle("Radio play")).toMatch(/^Radio play_[a-z0-9]{8}$/);
    expect(defaultTitle(undefined)).toMatch(/^project_[a-z0-9]{8}$/);
    expect(defaultTitle("", () => 0)).toBe("project_aaaaaaaa");
    expect(defaultTitle("x", () => 0.999999)).toBe("x_99999999");
  });
});

describe("service gate", () => {
  it.each([
    [{}, true],
    [{ qwen: "stopped", whisper: "stopped" }, true],
    [{ qwen: "running", whisper: "stopped" }, true],
    [{ qwen: "running", whisper: "running" }, true],
    [{ qwen: "loading", whisper: "running" }, false],
    [{ qwen: "starting" }, false],
    [{ qwen: "running", whisper: "restarting" }, false],
  ])("status %j ready: %s", (status, want) => {
    expect(servicesReady(status)).toBe(want);
  });
});

describe("installer log", () => {
  it.each([
    ["ERROR: could not build wheel", "error"],
    ["pip install failed with exit code 1", "error"],
    ["Successfully installed torch-2.1", "success"],
    ["Downloading numpy-1.26.whl", "download"],
    ["Collecting soundfile", "download"],
    ["Successfully installed, but one step failed", "error"],
    ["Extracting python", "plain"],
  ])("%s is coloured %s", (line, want) => {
    expect(logLineTone(line)).toBe(want);
  });

  it("keeps the last 201 lines and prefers the log line to the message", () => {
    let s = initialInstallerState;
    for (let i = 0; i < 250; i++) s = applyInstallEvent(s, { progress: 10, step: "pip", logLine: `line ${i}`, message: "m" });
    expect(s.log).toHaveLength(maxLogLines);
    expect(s.log[0]).toBe("line 49");
    expect(s.log[s.log.length - 1]).toBe("line 249");
    s = applyInstallEvent(s, { message: "only a message" });
    expect(s.log[s.log.length - 1]).toBe("only a message");
    expect(s.step).toBe("pip");
    expect(s.progress).toBe(0);
    expect(s).toMatchObject({ visible: true, initialized: true, overlayReady: false });
  });

  it("finishes only on completed at 100", () => {
    expect(installFinished({ status: "completed", progress: 100 })).toBe(true);
    expect(installFinished({ status: "completed", progress: 99 })).toBe(false);
    expect(installFinished({ status: "running", progress: 100 })).toBe(false);
    expect(installFinished(null)).toBe(false);
  });
});

describe("plugin map", () => {
  const row = (Name: string, Installed: boolean, Enabled: boolean) => ({ Name, Installed, Enabled }) as PluginRow;
  it.each([
    [[row("qwen", true, true)], { installed: true, enabled: true }],
    [[row("qwen", true, false)], { installed: true, enabled: false }],
    [[row("qwen", false, true)], { installed: false, enabled: false }],
    [[row("whisper", true, true)], { installed: false, enabled: false }],
    [null, { installed: false, enabled: false }],
  ])("rows %j give qwen %j", (rows, want) => {
    expect(pluginState(rows, "qwen")).toEqual(want);
  });

  // Work sent to remote servers needs no local plugin; each engine setting frees its own plugin only.
  const settings = (over: Record<string, string>) => over as unknown as SettingsData;
  it.each([
    ["qwen", settings({ tts_engine: "remote" }), { installed: true, enabled: true }],
    ["whisper", settings({ tts_engine: "remote" }), { installed: false, enabled: false }],
    ["whisper", settings({ stt_engine: "remote" }), { installed: true, enabled: true }],
    ["qwen", settings({ tts_engine: "local" }), { installed: false, enabled: false }],
    ["qwen", null, { installed: false, enabled: false }],
  ])("%s with settings %j and no rows is %j", (name, s, want) => {
    expect(servedState([], s, name)).toEqual(want);
  });
});

describe("generated records", () => {
  const none = { String: "", Valid: false };
  const record = (over: Partial<GeneratedAudioRecord>): GeneratedAudioRecord => ({
    ID: "g1",
    ProjectID: "p",
    JobID: none,
    Title: none,
    TextPrompt: none,
    OutputPath: "C:\\work\\p\\generated\\take_7.wav",
    GenerationType: none,
    ModelUsed: none,
    CreatedAt: "2025-03-01T10:20:30Z",
    ...over,
  });

  it("falls back to Untitled and XTTS and routes by id", () => {
    const m = mapGenerated(record({ ID: "a b" }));
    expect(m).toMatchObject({ name: "Untitled", model: "XTTS", text: "", url: "/generated/a%20b" });
    expect(m.created).not.toBe("");
    const full = mapGenerated(
      record({ Title: { String: "Hi", Valid: true }, GenerationType: { String: "qwen_design", Valid: true }, TextPrompt: { String: "Hello", Valid: true } }),
    );
    expect(full).toMatchObject({ name: "Hi", model: "qwen_design", text: "Hello" });
  });

  it("names a reference by title, else by the file name of either slash, else generically", () => {
    expect(referenceFromGenerated(record({ Title: { String: "T", Valid: true } })).name).toBe("T");
    expect(referenceFromGenerated(record({})).name).toBe("take_7.wav");
    expect(referenceFromGenerated(record({ OutputPath: "/w/p/generated/b.wav" })).name).toBe("b.wav");
    expect(referenceFromGenerated(record({ OutputPath: "" })).name).toBe("Generated Audio");
  });
});

describe("dropped file checks", () => {
  it.each([
    ["take 1.wav", 10, null],
    ["TAKE.MP3", 10, null],
    ["voice.flac", 10, null],
    ["Recording 2026-12-18 09.05.03.webm", 10, null],
    ["phone.M4A", 10, null],
    ["notes.txt", 10, 'Refused "notes.txt": not an audio file'],
    ["song.wav.exe", 10, 'Refused "song.wav.exe": not an audio file'],
    ["empty.wav", 0, 'Refused "empty.wav": the file is empty'],
    ["../x.wav", 10, 'Refused "../x.wav": not a plain file name'],
    ["..\\x.wav", 10, 'Refused "..\\x.wav": not a plain file name'],
    ["a\0b.wav", 10, 'Refused "a\\0b.wav": not a plain file name'],
    ["..", 10, 'Refused "..": not a plain file name'],
  ])("%j of %i bytes", (name, size, want) => {
    expect(dropRefusal(name, size)).toBe(want);
  });
});
