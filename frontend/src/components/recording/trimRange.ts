// The trim range over a recording's waveform: where its two edges may go, how pixels and
// seconds convert, and the bars the waveform is drawn with.

export interface TrimRange {
  start: number;
  end: number;
}

// The shortest range that can be kept: a shorter recording is no use as a reference.
export const MIN_RANGE_SECONDS = 0.2;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function wholeRange(duration: number): TrimRange {
  return { start: 0, end: Math.max(0, duration) };
}

// A range inside 0..duration, in order, at least the minimum long (or the whole recording when it
// is shorter than that).
export function clampRange(r: TrimRange, duration: number): TrimRange {
  const d = Math.max(0, duration);
  if (d <= MIN_RANGE_SECONDS) return wholeRange(d);
  let start = clamp(Math.min(r.start, r.end), 0, d);
  let end = clamp(Math.max(r.start, r.end), 0, d);
  if (end - start < MIN_RANGE_SECONDS) {
    end = Math.min(d, start + MIN_RANGE_SECONDS);
    start = end - MIN_RANGE_SECONDS;
  }
  return { start, end };
}

// One edge moved to `seconds`; it stops short of the other edge rather than crossing it.
export function moveEdge(r: TrimRange, edge: "start" | "end", seconds: number, duration: number): TrimRange {
  const d = Math.max(0, duration);
  if (d <= MIN_RANGE_SECONDS) return wholeRange(d);
  if (edge === "start") return { start: clamp(seconds, 0, r.end - MIN_RANGE_SECONDS), end: r.end };
  return { start: r.start, end: clamp(seconds, r.start + MIN_RANGE_SECONDS, d) };
}

// The edge a press at `seconds` takes hold of: the nearer one.
export function nearerEdge(r: TrimRange, seconds: number): "start" | "end" {
  return Math.abs(seconds - r.start) <= Math.abs(seconds - r.end) ? "start" : "end";
}

export function pxToSeconds(px: number, width: number, duration: number): number {
  if (width <= 0 || duration <= 0) return 0;
  return clamp((px / width) * duration, 0, duration);
}

export function secondsToPx(seconds: number, width: number, duration: number): number {
  if (width <= 0 || duration <= 0) return 0;
  return clamp((seconds / duration) * width, 0, width);
}

// Whether trimming to the range would change anything (edges within a hundredth of a second of
// the recording's own count as untouched).
export function cutsSomething(r: TrimRange, duration: number): boolean {
  return r.start > 0.01 || r.end < duration - 0.01;
}

// The peaks (0..1, evenly over the recording) folded into `bars` bars, each the loudest peak of
// its share, so that a short click is not lost between bars.
export function peakBars(peaks: readonly number[], bars: number): number[] {
  const n = Math.max(0, Math.floor(bars));
  if (n === 0 || peaks.length === 0) return [];
  const out = new Array<number>(n).fill(0);
  for (let b = 0; b < n; b++) {
    const from = Math.floor((b * peaks.length) / n);
    const to = Math.max(from + 1, Math.floor(((b + 1) * peaks.length) / n));
    let max = 0;
    for (let i = from; i < to && i < peaks.length; i++) if (peaks[i] > max) max = peaks[i];
    out[b] = clamp(max, 0, 1);
  }
  return out;
}

// Seconds with two decimals: "3.25 s".
export function formatSeconds(s: number): string {
  return `${(Number.isFinite(s) ? Math.max(0, s) : 0).toFixed(2)} s`;
}
