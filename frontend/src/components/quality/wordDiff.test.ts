import { describe, expect, it } from "vitest";
import { type DiffPart, wordDiff } from "./wordDiff";

const same = (text: string): DiffPart => ({ kind: "same", text });
const missing = (text: string): DiffPart => ({ kind: "missing", text });
const extra = (text: string): DiffPart => ({ kind: "extra", text });

describe("wordDiff", () => {
  const cases: [string, string, string, DiffPart[]][] = [
    ["identical but for case and punctuation", "The old man, slowly.", "the old man slowly", [same("The old man, slowly.")]],
    ["a dropped word", "the quick brown fox", "the quick fox", [same("the quick"), missing("brown"), same("fox")]],
    [
      "a repeated phrase",
      "over the lazy dog",
      "over the lazy over the lazy dog",
      [same("over the lazy"), extra("over the lazy"), same("dog")],
    ],
    ["a truncated end", "one two three four", "one two", [same("one two"), missing("three four")]],
    ["a misheard word", "a red hat", "a bed hat", [same("a"), extra("bed"), missing("red"), same("hat")]],
    ["nothing heard", "some words", "", [missing("some words")]],
    ["nothing expected", "", "noise", [extra("noise")]],
    ["both empty", "  ", "", []],
  ];
  it.each(cases)("%s", (_, expected, heard, want) => {
    expect(wordDiff(expected, heard)).toEqual(want);
  });
});
