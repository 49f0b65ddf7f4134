import { describe, expect, it } from "vitest";
import type { BookChapter } from "./booksBridge";
import { chapterLabel, chaptersToRender, clock, paragraphAt, textRuns, totals } from "./chapterList";

const chapter = (over: Partial<BookChapter>): BookChapter => ({
  id: "c",
  position: 0,
  title: "t",
  characters: 100,
  estimated_seconds: 10,
  skip: false,
  voice: null,
  state: "not_rendered",
  progress: 0,
  error: null,
  duration: null,
  audio_url: null,
  ...over,
});

describe("chapter list", () => {
  it("labels states, progress and skipped chapters", () => {
    expect(chapterLabel(chapter({ state: "rendering", progress: 41.6 }))).toBe("Rendering 42 %");
    expect(chapterLabel(chapter({ state: "changed" }))).toBe("Changed");
    expect(chapterLabel(chapter({ state: "rendered", skip: true }))).toBe("Skipped");
  });
  it("renders what is not rendered as it stands, skipped and busy chapters aside", () => {
    const list = [
      chapter({ id: "a", state: "rendered" }),
      chapter({ id: "b", state: "changed" }),
      chapter({ id: "c", state: "failed" }),
      chapter({ id: "d", state: "not_rendered", skip: true }),
      chapter({ id: "e", state: "rendering" }),
      chapter({ id: "f", state: "not_rendered" }),
    ];
    expect(chaptersToRender(list)).toEqual(["b", "c", "f"]);
    expect(totals(list)).toEqual({ characters: 500, seconds: 50, rendered: 1, toRender: 3, busy: 1 });
    expect(totals([chapter({ duration: 3.5, state: "rendered" })]).seconds).toBe(3.5);
  });
  it("formats clock times", () => {
    expect(clock(9)).toBe("0:09");
    expect(clock(245)).toBe("4:05");
    expect(clock(3723)).toBe("1:02:03");
  });
  it("counts 300 chapters in one pass", () => {
    const many = Array.from({ length: 300 }, (_, i) => chapter({ id: String(i), characters: 3333 }));
    expect(totals(many).characters).toBe(999900);
    expect(chaptersToRender(many)).toHaveLength(300);
  });
});

describe("text runs", () => {
  it("cuts at chunk and match edges and marks each chunk's first run", () => {
    // "Hello Nguyen. [pause 1s] Bye."
    const runs = textRuns(29, [[0, 13], [25, 29]], [[6, 12]]);
    expect(runs.map((r) => [r.start, r.end, r.chunk, r.match, r.chunkStart])).toEqual([
      [0, 6, 0, false, true],
      [6, 12, 0, true, false],
      [12, 13, 0, false, false],
      [13, 25, -1, false, false],
      [25, 29, 1, false, true],
    ]);
  });
  it("a text without chunks or matches is one run", () => {
    expect(textRuns(5, [], [])).toEqual([{ start: 0, end: 5, chunk: -1, match: false, chunkStart: false }]);
    expect(textRuns(0, [], [])).toEqual([]);
  });
  it("finds the paragraph of a position as the back-end counts blocks", () => {
    const text = "One.\n\nTwo.\n  \n\nThree.";
    expect(paragraphAt(text, 0)).toBe(0);
    expect(paragraphAt(text, text.indexOf("Two"))).toBe(1);
    expect(paragraphAt(text, text.indexOf("Three"))).toBe(2);
  });
});
