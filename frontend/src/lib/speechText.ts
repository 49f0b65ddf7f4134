// What the back-end does with a long text before it speaks it, so the view can say how many
// requests it will make: chunks of at most "tts_chunk_chars" characters cut at sentence ends,
// then clauses, then words; "[pause 1.5s]" (0.1 to 10 seconds) is silence and ends a chunk, and
// so does style markup ("[style: whispering]" ... "[/style]"), which is never spoken.
// Keep in step with src/jobs/handlers/speech_text.cpp; both are tested on the cases in
// tests/fixtures/speech_text_cases.json.

export const maxSpeechChars = 100000;
export const defaultChunkChars = 600;
export const pauseRange = { min: 0.1, max: 10 } as const;
export const speedRange = { min: 0.5, max: 2 } as const;
// About how fast the voices speak, for the length estimate.
export const charsPerSecond = 15;

// Characters as the back-end counts them: code points, not UTF-16 units.
export function countChars(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0xdc00 || c > 0xdfff) n++;
  }
  return n;
}

// White space as the back-end counts it: ASCII only.
const spaceRun = /[ \t\n\r\f\v]+/g;
const edgeSpace = /^[ \t\n\r\f\v]+|[ \t\n\r\f\v]+$/g;
// A boundary ends at the match: a mark (and closing quotes or brackets) before white space or the
// end, a line break (sentences only), or a CJK mark.
const sentenceEnd = /[.!?;]["')\]]*(?=[ \t\n\r\f\v]|$)|\n|[\u3002\uff01\uff1f\uff1b\u2026]/g;
const clauseEnd = /[,:;]["')\]]*(?=[ \t\n\r\f\v]|$)|[\uff0c\u3001\uff1a]/g;

function normalised(text: string): string {
  return text.replace(edgeSpace, "").replace(spaceRun, " ");
}

// Regular expressions and string slices only: a chapter is counted within a frame.
function cutAt(text: string, boundary: RegExp): string[] {
  const out: string[] = [];
  let start = 0;
  for (const m of text.matchAll(boundary)) {
    const end = (m.index ?? 0) + m[0].length;
    const piece = normalised(text.slice(start, end));
    if (piece) out.push(piece);
    start = end;
  }
  const rest = normalised(text.slice(start));
  if (rest) out.push(rest);
  return out;
}

function hardCut(word: string, max: number): string[] {
  const out: string[] = [];
  let current = "";
  let chars = 0;
  for (const c of word) {
    if (chars === max) {
      out.push(current);
      current = "";
      chars = 0;
    }
    current += c;
    chars++;
  }
  if (current) out.push(current);
  return out;
}

export function splitText(text: string, maxChars: number): string[] {
  const max = Math.max(1, maxChars);
  const chunks: string[] = [];
  let current = "";
  let currentChars = 0;
  const add = (unit: string) => {
    const n = countChars(unit);
    if (current && currentChars + 1 + n <= max) {
      current += " " + unit;
      currentChars += 1 + n;
      return;
    }
    if (current) chunks.push(current);
    current = unit;
    currentChars = n;
  };
  for (const sentence of cutAt(text, sentenceEnd)) {
    if (countChars(sentence) <= max) {
      add(sentence);
      continue;
    }
    for (const clause of cutAt(sentence, clauseEnd)) {
      if (countChars(clause) <= max) {
        add(clause);
        continue;
      }
      for (const word of clause.split(" ").filter(Boolean)) {
        if (countChars(word) <= max) add(word);
        else hardCut(word, max).forEach(add);
      }
    }
  }
  if (current) chunks.push(current);
  return chunks;
}

const pauseMarkup = /\[[ \t]*pause[ \t]+(\d+(?:\.\d*)?|\.\d+)[ \t]*s?[ \t]*\]/gi;
// "[style: whispering]" starts a stretch in that style and "[/style]" ends it: a chunk ends at
// either, and neither is spoken. A name is 1 to 100 bytes once trimmed.
const styleMarkup = /\[\/style\]|\[style[ \t]*:([^[\]\n]*)\]/gi;
const markup = new RegExp(`${pauseMarkup.source}|${styleMarkup.source}`, "gi");
const utf8 = new TextEncoder();

function isStyle(m: RegExpMatchArray): boolean {
  if (m[1] !== undefined) return false;
  if (m[2] === undefined) return true; // the end of a style
  const name = m[2].replace(edgeSpace, "");
  return name !== "" && utf8.encode(name).length <= 100;
}

export interface TextStats {
  chars: number;
  chunks: number;
  pauses: number; // seconds of silence
  seconds: number; // estimated length of the audio
  warnings: string[]; // pause markup outside its range, spoken as written
}

export function textStats(text: string, chunkChars: number, speed = 1): TextStats {
  const segments: string[] = [];
  const warnings: string[] = [];
  let pauses = 0;
  let sawPause = false;
  let styled = false;
  let segment = "";
  let last = 0;
  for (const m of text.matchAll(markup)) {
    if (m[1] === undefined && !isStyle(m)) continue;
    segment += text.slice(last, m.index);
    last = (m.index ?? 0) + m[0].length;
    if (m[1] === undefined) {
      segments.push(segment);
      segment = "";
      styled = true;
      continue;
    }
    const seconds = Number(m[1]);
    if (seconds >= pauseRange.min - 1e-9 && seconds <= pauseRange.max + 1e-9) {
      segments.push(segment);
      segment = "";
      pauses += seconds;
      sawPause = true;
    } else {
      warnings.push(`Pause of ${m[1]} s is outside ${pauseRange.min} to ${pauseRange.max} seconds and is spoken as written`);
      segment += m[0];
    }
  }
  segment += text.slice(last);
  segments.push(segment);

  let chunks = 0;
  let spoken = 0;
  if (!sawPause && !styled && countChars(segment) <= chunkChars) {
    spoken = normalised(segment) ? countChars(segment) : 0;
    chunks = spoken ? 1 : 0;
  } else {
    for (const s of segments)
      for (const c of splitText(s, chunkChars)) {
        chunks++;
        spoken += countChars(c);
      }
  }
  return {
    chars: countChars(text),
    chunks,
    pauses,
    seconds: spoken / charsPerSecond / (speed > 0 ? speed : 1) + pauses,
    warnings,
  };
}

// "1 h 02 min", "3 min 20 s", "12 s".
export function formatLength(seconds: number): string {
  const s = Math.round(seconds);
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ${String(s % 60).padStart(2, "0")} s`;
  return `${Math.floor(m / 60)} h ${String(m % 60).padStart(2, "0")} min`;
}

// The markup of a pause of that many seconds.
export const pauseTag = (seconds: number) => `[pause ${seconds}s]`;
