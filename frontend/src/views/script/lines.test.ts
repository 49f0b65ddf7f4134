import { describe, expect, it } from "vitest";
import { ROW_HEIGHT, formatForFile, formatSeconds, liveFromEvent, scrollToShow, visibleRows } from "./lines";

describe("script lines", () => {
  it("draws only the rows near the viewport of a long script", () => {
    expect(visibleRows(0, 440, 10000, 2)).toEqual({ first: 0, last: 12 });
    const mid = visibleRows(5000 * ROW_HEIGHT, 440, 10000, 2);
    expect(mid).toEqual({ first: 4998, last: 5012 });
    expect(visibleRows(10000 * ROW_HEIGHT, 440, 10000, 2).last).toBe(10000);
    expect(visibleRows(0, 440, 3, 8)).toEqual({ first: 0, last: 3 });
  });

  it("scrolls a selected row into view only when it is outside", () => {
    expect(scrollToShow(0, 0, 440)).toBeNull();
    expect(scrollToShow(20, 0, 440)).toBe(21 * ROW_HEIGHT - 440);
    expect(scrollToShow(2, 10 * ROW_HEIGHT, 440)).toBe(2 * ROW_HEIGHT);
  });

  it("follows a line's job through its events", () => {
    let live = liveFromEvent({ type: "job_created", job_id: "j" }, undefined);
    expect(live).toEqual({ status: "queued", progress: 0 });
    live = liveFromEvent({ type: "job_progress", job_id: "j", status: "running", progress: 57 }, live!);
    expect(live).toEqual({ status: "running", progress: 57 });
    expect(liveFromEvent({ type: "job_progress", job_id: "j", message: "GPU released" }, live!)).toBeNull();
    expect(liveFromEvent({ type: "job_log", job_id: "j", message: "x" }, live!)).toBeNull();
    expect(liveFromEvent({ type: "job_completed", job_id: "j", status: "completed", progress: 100 }, live!)).toEqual({
      status: "running",
      progress: 100,
    });
    expect(liveFromEvent({ type: "job_failed", job_id: "j", status: "failed" }, live!)?.status).toBe("failed");
  });

  it("reads times and file formats", () => {
    expect(formatSeconds(65.5)).toBe("1:05.50");
    expect(formatSeconds(null)).toBe("");
    expect(formatForFile("Scene.SRT")).toBe("srt");
    expect(formatForFile("cast.csv")).toBe("csv");
    expect(formatForFile("notes.txt")).toBe("");
  });
});
