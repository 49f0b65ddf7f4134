// What the Books page shows of a book's chapters, as pure functions: labels, the book's totals,
// which chapters a "render changed" press sends, and the runs of a chapter's text for the editor
// (chunk boundaries and the lexicon's matches).
import type { BookChapter, ChapterState } from "./booksBridge";

export const stateLabels: Record<ChapterState, string> = {
  not_rendered: "Not rendered",
  queued: "Queued",
  rendering: "Rendering",
  rendered: "Rendered",
  failed: "Failed",
  changed: "Changed",
};

export function chapterLabel(c: Pick<BookChapter, "state" | "progress" | "skip">): string {
  if (c.skip) return "Skipped";
  if (c.state === "rendering") return `Rendering ${Math.max(0, Math.min(100, Math.round(c.progress)))} %`;
  return stateLabels[c.state] ?? c.state;
}

// "1:02:03", "4:05", "0:09".
export function clock(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${sec}` : `${m}:${sec}`;
}

export interface BookTotals {
  characters: number;
  seconds: number;
  rendered: number;
  toRender: number;
  busy: number;
}

// One pass, however many chapters: the header's figures.
export function totals(chapters: readonly BookChapter[]): BookTotals {
  const t: BookTotals = { characters: 0, seconds: 0, rendered: 0, toRender: 0, busy: 0 };
  for (const c of chapters) {
    if (c.skip) continue;
    t.characters += c.characters;
    t.seconds += c.duration ?? c.estimated_seconds;
    if (c.state === "rendered") t.rendered++;
    else if (c.state === "queued" || c.state === "rendering") t.busy++;
    else t.toRender++;
  }
  return t;
}

// The chapters "Render changed" sends: those not skipped that are not rendered as they stand and
// not under way.
export function chaptersToRender(chapters: readonly BookChapter[]): string[] {
  return chapters
    .filter((c) => !c.skip && (c.state === "not_rendered" || c.state === "changed" || c.state === "failed"))
    .map((c) => c.id);
}

export interface TextRun {
  start: number;
  end: number;
  chunk: number; // index of the chunk it lies in, -1 outside every chunk (markup, blanks)
  match: boolean; // a lexicon match
  chunkStart: boolean; // the first run of its chunk
}

// The text cut at every chunk edge and match edge, so the editor can draw each run once. Spans
// are [start, end) in string indices, sorted and not overlapping within their kind.
export function textRuns(length: number, chunks: readonly [number, number][], matches: readonly [number, number][]): TextRun[] {
  const cuts = new Set<number>([0, length]);
  for (const [a, b] of chunks) cuts.add(Math.min(length, Math.max(0, a))).add(Math.min(length, Math.max(0, b)));
  for (const [a, b] of matches) cuts.add(Math.min(length, Math.max(0, a))).add(Math.min(length, Math.max(0, b)));
  const points = [...cuts].sort((x, y) => x - y);
  const runs: TextRun[] = [];
  let ci = 0;
  let mi = 0;
  let lastChunk = -1;
  for (let i = 0; i + 1 < points.length; i++) {
    const start = points[i];
    const end = points[i + 1];
    while (ci < chunks.length && chunks[ci][1] <= start) ci++;
    while (mi < matches.length && matches[mi][1] <= start) mi++;
    const chunk = ci < chunks.length && chunks[ci][0] <= start ? ci : -1;
    const match = mi < matches.length && matches[mi][0] <= start;
    runs.push({ start, end, chunk, match, chunkStart: chunk >= 0 && chunk !== lastChunk });
    if (chunk >= 0) lastChunk = chunk;
  }
  return runs;
}

// The paragraph (0-based, as the back-end counts blocks between blank lines) that a position in
// the text lies in: where "split here" cuts.
export function paragraphAt(text: string, position: number): number {
  const before = text.slice(0, Math.max(0, position));
  const blocks = before.split(/\n[ \t\r]*\n/);
  // A block that is only white space does not count.
  return blocks.filter((b, i) => i === blocks.length - 1 || b.trim() !== "").length - 1;
}
