// What the Books page shows of an export, as pure functions: the report's rows as the table reads
// them, the line above it, and the progress of an export under way.
import type { BookExportProgress, BookReport, ChapterReport } from "./booksBridge";
import { clock } from "./chapterList";

export interface ReportRow {
  id: string;
  title: string;
  duration: string;
  integrated: string;
  rms: string;
  peak: string;
  noiseFloor: string;
  pass: boolean;
  problems: string;
}

// One decimal, with a true minus sign; null is the minus infinity of digital silence.
export function level(value: number | null | undefined): string {
  if (value === null || value === undefined) return "−∞";
  if (!Number.isFinite(value)) return value < 0 ? "−∞" : "∞";
  const fixed = Math.abs(value).toFixed(1);
  return value < 0 && fixed !== "0.0" ? `−${fixed}` : fixed;
}

export function reportRows(chapters: readonly ChapterReport[]): ReportRow[] {
  return chapters.map((c) => ({
    id: c.chapter_id,
    title: c.title,
    duration: clock(c.duration),
    integrated: level(c.integrated),
    rms: level(c.rms),
    peak: level(c.peak),
    noiseFloor: level(c.noise_floor),
    pass: c.pass,
    problems: c.problems.join("; "),
  }));
}

const presetLevels: Record<string, string> = { acx: "the ACX levels", podcast: "the podcast loudness" };

// The report in one line: what it was measured against and whether anything was written.
export function reportSummary(r: BookReport): string {
  const failed = r.chapters.filter((c) => !c.pass).length;
  const where = r.written ? `; written to ${r.output}` : "";
  const against = presetLevels[r.preset];
  if (!against) {
    if (failed) return `${failed} of ${r.chapters.length} chapters could not be measured`;
    return r.format ? `Levels as generated${where}` : "Not exported yet: the rendered chapters as they are";
  }
  if (failed) return `${failed} of ${r.chapters.length} chapters miss ${against}: nothing was written`;
  return `Every chapter meets ${against}${where}`;
}

// Whole percent of an export's steps, 0 to 100.
export function exportPercent(p: Pick<BookExportProgress, "done" | "total">): number {
  if (!(p.total > 0)) return 0;
  return Math.max(0, Math.min(100, Math.round((100 * p.done) / p.total)));
}
