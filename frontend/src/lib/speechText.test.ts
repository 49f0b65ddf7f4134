import { describe, expect, it } from "vitest";
import cases from "../../../tests/fixtures/speech_text_cases.json";
import { formatLength, splitText, textStats } from "./speechText";

// The cases are the back-end's too (its splitter's tests read the same file): the view's chunk
// count must match the job's.
describe("splitText", () => {
  it.each(cases.split)("$name", ({ text, max, chunks }) => {
    expect(splitText(text, max)).toEqual(chunks);
  });
});

// What the view can say of a planned text: its requests, its seconds of silence and the pause
// markup that is spoken as written.
describe("textStats of the shared pause cases", () => {
  it.each(cases.plan)("$name", ({ text, max, pieces, warnings }) => {
    const s = textStats(text, max);
    expect(s.chunks).toBe(pieces.filter((p) => typeof p === "string").length);
    expect(s.pauses).toBeCloseTo(pieces.reduce<number>((sum, p) => sum + (typeof p === "string" ? 0 : p.pause), 0));
    expect(s.warnings).toHaveLength(warnings);
  });
});

describe("textStats", () => {
  it("counts chunks, pauses and the length at a speed", () => {
    const s = textStats("One two. Three four. [pause 1s] Five.", 12, 1);
    expect(s.chunks).toBe(3);
    expect(s.pauses).toBe(1);
    expect(s.seconds).toBeCloseTo((8 + 11 + 5) / 15 + 1);
    expect(textStats("One two. Three four. [pause 1s] Five.", 12, 2).seconds).toBeCloseTo((8 + 11 + 5) / 30 + 1);
  });
  it("speaks out-of-range pauses and warns", () => {
    const s = textStats("A [pause 12s] B [PAUSE 0.05] C [pause 2]", 600);
    expect(s.warnings).toHaveLength(2);
    expect(s.pauses).toBe(2);
    expect(s.chunks).toBe(1);
  });
  it("a text that fits one chunk is one request; blank text none", () => {
    expect(textStats("  Hello   there  ", 600).chunks).toBe(1);
    expect(textStats("   ", 600).chunks).toBe(0);
    expect(textStats("x".repeat(601), 600).chunks).toBe(2);
  });
  it("formats lengths", () => {
    expect(formatLength(12.4)).toBe("12 s");
    expect(formatLength(200)).toBe("3 min 20 s");
    expect(formatLength(3720)).toBe("1 h 02 min");
  });
});
