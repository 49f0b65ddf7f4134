// What was heard against what should have been said, word by word, for the review panel: the
// fewest words marked (a longest common subsequence over words compared without case or
// punctuation), in the order they would be read.

export type DiffPart = { kind: "same" | "missing" | "extra"; text: string };

// A word as it is compared: lower case, letters and digits only ("Chapter," and "chapter" match).
function key(word: string): string {
  return word.toLowerCase().replace(/[^\p{L}\p{N}]+/gu, "");
}

function words(text: string): string[] {
  return text.split(/\s+/).filter((w) => w.length > 0);
}

// "same": in both (written as expected); "missing": expected but not heard; "extra": heard but
// not expected. Neighbouring parts of one kind are merged into one.
export function wordDiff(expected: string, heard: string): DiffPart[] {
  const a = words(expected);
  const b = words(heard);
  const ka = a.map(key);
  const kb = b.map(key);
  // lcs[i][j]: the longest common run of a[i..] and b[j..].
  const lcs: number[][] = Array.from({ length: a.length + 1 }, () => new Array<number>(b.length + 1).fill(0));
  for (let i = a.length - 1; i >= 0; i--)
    for (let j = b.length - 1; j >= 0; j--)
      lcs[i][j] = ka[i] === kb[j] ? lcs[i + 1][j + 1] + 1 : Math.max(lcs[i + 1][j], lcs[i][j + 1]);
  const out: DiffPart[] = [];
  const push = (kind: DiffPart["kind"], text: string) => {
    const last = out[out.length - 1];
    if (last && last.kind === kind) last.text += " " + text;
    else out.push({ kind, text });
  };
  let i = 0;
  let j = 0;
  while (i < a.length || j < b.length) {
    if (i < a.length && j < b.length && ka[i] === kb[j]) {
      push("same", a[i]);
      i++;
      j++;
    } else if (j < b.length && (i >= a.length || lcs[i][j + 1] >= lcs[i + 1][j])) {
      push("extra", b[j]);
      j++;
    } else {
      push("missing", a[i]);
      i++;
    }
  }
  return out;
}
