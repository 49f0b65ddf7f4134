// The script view's arithmetic: which rows of a long script are drawn, how job events change a
// line, and how times read.

import type { JobEvent, ScriptLine } from "../../bridge";

export const ROW_HEIGHT = 44;

// The rows to draw for a scroll position: the visible ones and a few either side, so a list of
// ten thousand lines costs what a screenful does.
export function visibleRows(scrollTop: number, viewport: number, count: number, overscan = 8): { first: number; last: number } {
  const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - overscan);
  const last = Math.min(count, Math.ceil((scrollTop + viewport) / ROW_HEIGHT) + overscan);
  return { first, last: Math.max(first, last) };
}

// The scroll position that brings a row into view, or null when it is already visible.
export function scrollToShow(row: number, scrollTop: number, viewport: number): number | null {
  const top = row * ROW_HEIGHT;
  if (top < scrollTop) return top;
  if (top + ROW_HEIGHT > scrollTop + viewport) return top + ROW_HEIGHT - viewport;
  return null;
}

export type LineLive = { status: NonNullable<ScriptLine["status"]>; progress: number };

// What a job event says about the line of that job; null when it changes nothing shown. A
// completed job is shown as running until the reloaded script says its take is placed.
export function liveFromEvent(e: JobEvent, before: LineLive | undefined): LineLive | null {
  const progress = e.progress ?? before?.progress ?? 0;
  switch (e.type) {
    case "job_created":
      return { status: "queued", progress: 0 };
    case "job_started":
    case "job_progress":
      return e.status === "running" ? { status: "running", progress } : null;
    case "job_completed":
      return { status: "running", progress: 100 };
    case "job_failed":
    case "job_cancelled":
      return { status: "failed", progress };
    default:
      return null;
  }
}

export function formatSeconds(s: number | null | undefined): string {
  if (s === null || s === undefined || !Number.isFinite(s)) return "";
  const m = Math.floor(s / 60);
  const rest = s - m * 60;
  return `${m}:${rest.toFixed(2).padStart(5, "0")}`;
}

// The format a file's name asks for; "" lets the back-end decide by the content.
export function formatForFile(name: string): string {
  const ext = name.toLowerCase().split(".").pop() ?? "";
  if (ext === "srt" || ext === "vtt") return "srt";
  if (ext === "csv") return "csv";
  return "";
}
