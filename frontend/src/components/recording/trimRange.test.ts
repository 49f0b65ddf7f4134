import { describe, expect, it } from "vitest";
import { MIN_RANGE_SECONDS, clampRange, cutsSomething, moveEdge, nearerEdge, peakBars, pxToSeconds, secondsToPx } from "./trimRange";

describe("trim range", () => {
  it.each([
    { name: "a range inside stays", r: { start: 1, end: 4 }, d: 10, want: { start: 1, end: 4 } },
    { name: "edges beyond the recording are pulled in", r: { start: -2, end: 12 }, d: 10, want: { start: 0, end: 10 } },
    { name: "reversed edges are put in order", r: { start: 6, end: 2 }, d: 10, want: { start: 2, end: 6 } },
    { name: "a range too short grows to the minimum", r: { start: 3, end: 3 }, d: 10, want: { start: 3, end: 3 + MIN_RANGE_SECONDS } },
    { name: "at the very end it grows backwards", r: { start: 10, end: 10 }, d: 10, want: { start: 10 - MIN_RANGE_SECONDS, end: 10 } },
    { name: "a recording shorter than the minimum is kept whole", r: { start: 0.05, end: 0.06 }, d: 0.1, want: { start: 0, end: 0.1 } },
  ])("clamp: $name", ({ r, d, want }) => {
    const got = clampRange(r, d);
    expect(got.start).toBeCloseTo(want.start, 9);
    expect(got.end).toBeCloseTo(want.end, 9);
  });

  it.each([
    { name: "start moves", edge: "start" as const, to: 2, want: { start: 2, end: 8 } },
    { name: "start stops short of the end", edge: "start" as const, to: 9, want: { start: 8 - MIN_RANGE_SECONDS, end: 8 } },
    { name: "start stops at zero", edge: "start" as const, to: -3, want: { start: 0, end: 8 } },
    { name: "end moves", edge: "end" as const, to: 9.5, want: { start: 1, end: 9.5 } },
    { name: "end stops at the recording's end", edge: "end" as const, to: 30, want: { start: 1, end: 10 } },
    { name: "end stops short of the start", edge: "end" as const, to: 0, want: { start: 1, end: 1 + MIN_RANGE_SECONDS } },
  ])("edge: $name", ({ edge, to, want }) => {
    const got = moveEdge({ start: 1, end: 8 }, edge, to, 10);
    expect(got.start).toBeCloseTo(want.start, 9);
    expect(got.end).toBeCloseTo(want.end, 9);
  });

  it("takes hold of the nearer edge, the start on a tie", () => {
    const r = { start: 2, end: 6 };
    expect([nearerEdge(r, 0), nearerEdge(r, 3.9), nearerEdge(r, 4), nearerEdge(r, 4.1), nearerEdge(r, 20)]).toEqual(["start", "start", "start", "end", "end"]);
  });

  it("converts pixels and seconds both ways, clamped to the waveform", () => {
    expect(pxToSeconds(300, 600, 10)).toBe(5);
    expect(pxToSeconds(-5, 600, 10)).toBe(0);
    expect(pxToSeconds(900, 600, 10)).toBe(10);
    expect(secondsToPx(2.5, 600, 10)).toBe(150);
    expect(pxToSeconds(10, 0, 10)).toBe(0);
    expect(secondsToPx(1, 600, 0)).toBe(0);
  });

  it("knows when a range cuts nothing", () => {
    expect(cutsSomething({ start: 0, end: 10 }, 10)).toBe(false);
    expect(cutsSomething({ start: 0.005, end: 9.995 }, 10)).toBe(false);
    expect(cutsSomething({ start: 0.5, end: 10 }, 10)).toBe(true);
    expect(cutsSomething({ start: 0, end: 9 }, 10)).toBe(true);
  });

  it("folds peaks into bars by the loudest of each share", () => {
    expect(peakBars([0.1, 0.9, 0.2, 0.3, 0.05, 0.4], 3)).toEqual([0.9, 0.3, 0.4]);
    // more bars than peaks: each bar shows the peak under it
    expect(peakBars([0.2, 0.8], 4)).toEqual([0.2, 0.2, 0.8, 0.8]);
    // a lone click in a long recording survives the folding
    const quiet = new Array(1000).fill(0.01);
    quiet[617] = 1;
    expect(Math.max(...peakBars(quiet, 50))).toBe(1);
    expect(peakBars([1.5, -1], 2)).toEqual([1, 0]);
    expect(peakBars([], 10)).toEqual([]);
  });
});
