import { describe, expect, it } from "vitest";
import { formatLength, splitText, textStats } from "./speechText";

// The same cases as the back-end's splitter table: the view's chunk count must match the job's.
describe("splitText", () => {
  it.each([
    ["One. Two.", 20, ["One. Two."]],
    [" \n\t ", 20, []],
    ["One one. Two two. Three three.", 18, ["One one. Two two.", "Three three."]],
    ["A  b.\n\nC\td.", 5, ["A b.", "C d."]],
    ["first line\nsecond line", 12, ["first line", "second line"]],
    ['"Why?" She ran! Off.', 8, ['"Why?"', "She ran!", "Off."]],
    ["Pi is 3.14 today.", 12, ["Pi is 3.14", "today."]],
    ["alpha beta, gamma delta: epsilon.", 13, ["alpha beta,", "gamma delta:", "epsilon."]],
    ["one two three four five", 9, ["one two", "three", "four five"]],
    ["abcdefghij", 4, ["abcd", "efgh", "ij"]],
    ["\u00e9\u00e9\u00e9\u00e9\u00e9", 2, ["\u00e9\u00e9", "\u00e9\u00e9", "\u00e9"]],
    ["\u{1F600}\u{1F600}\u{1F600}", 2, ["\u{1F600}\u{1F600}", "\u{1F600}"]],
    ["\u4f60\u597d\u3002\u518d\u89c1\u3002", 3, ["\u4f60\u597d\u3002", "\u518d\u89c1\u3002"]],
  ])("%j at %i", (text, max, want) => {
    expect(splitText(text as string, max as number)).toEqual(want);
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
