import { describe, expect, it } from "vitest";
import type { BookReport, ChapterReport } from "./booksBridge";
import { exportPercent, level, reportRows, reportSummary } from "./exportReport";

const chapter = (over: Partial<ChapterReport>): ChapterReport => ({
  chapter_id: "c1",
  title: "One",
  file: "01 - One.mp3",
  duration: 125.4,
  integrated: -19.04,
  true_peak: -3.2,
  rms: -20.55,
  peak: -3.01,
  noise_floor: -71.96,
  sample_rate: 44100,
  channels: 1,
  bit_rate: 192000,
  pass: true,
  problems: [],
  ...over,
});

const report = (over: Partial<BookReport>): BookReport => ({
  book_id: "b",
  format: "mp3",
  preset: "acx",
  pass: true,
  written: true,
  output: "/out/Book",
  notes: [],
  chapters: [chapter({}), chapter({ chapter_id: "c2", title: "Two" })],
  ...over,
});

describe("export report", () => {
  it("writes levels with one decimal and silence as minus infinity", () => {
    const cases: [number | null, string][] = [
      [-19.04, "−19.0"],
      [-0.04, "0.0"],
      [3.25, "3.3"],
      [0, "0.0"],
      [null, "−∞"],
      [-Infinity, "−∞"],
    ];
    for (const [value, want] of cases) expect(level(value), String(value)).toBe(want);
  });

  it("gives each chapter's duration, levels and verdict as the table shows them", () => {
    const rows = reportRows([chapter({}), chapter({ chapter_id: "c2", title: "Two", duration: 3725, noise_floor: null, pass: false, problems: ["RMS -25.1 dB below -23", "noise floor too high"] })]);
    expect(rows[0]).toEqual({
      id: "c1",
      title: "One",
      duration: "2:05",
      integrated: "−19.0",
      rms: "−20.6",
      peak: "−3.0",
      noiseFloor: "−72.0",
      pass: true,
      problems: "",
    });
    expect(rows[1]).toMatchObject({ duration: "1:02:05", noiseFloor: "−∞", pass: false, problems: "RMS -25.1 dB below -23; noise floor too high" });
  });

  it("says in one line what the report was measured against and what was written", () => {
    const cases: [Partial<BookReport>, string][] = [
      [{}, "Every chapter meets the ACX levels; written to /out/Book"],
      [{ preset: "podcast", written: false }, "Every chapter meets the podcast loudness"],
      [{ pass: false, written: false, chapters: [chapter({ pass: false }), chapter({})] }, "1 of 2 chapters miss the ACX levels: nothing was written"],
      [{ preset: "none" }, "Levels as generated; written to /out/Book"],
      [{ preset: "none", format: "", written: false, output: "" }, "Not exported yet: the rendered chapters as they are"],
      [{ preset: "none", format: "", written: false, chapters: [chapter({ pass: false })] }, "1 of 1 chapters could not be measured"],
    ];
    for (const [over, want] of cases) expect(reportSummary(report(over))).toBe(want);
  });

  it("turns export steps into a whole percent within bounds", () => {
    const cases: [number, number, number][] = [
      [0, 4, 0],
      [1, 3, 33],
      [2, 3, 67],
      [4, 4, 100],
      [5, 4, 100],
      [1, 0, 0],
    ];
    for (const [done, total, want] of cases) expect(exportPercent({ done, total }), `${done}/${total}`).toBe(want);
  });
});
