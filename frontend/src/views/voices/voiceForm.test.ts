import { describe, expect, it } from "vitest";
import type { Voice } from "../../bridge";
import { listWindow, scrollToRow } from "./listWindow";
import { type FormVoice, changedFields, formatWhen, formMatches, formOf, freeName, parseTags, searchVoices, newVoiceOf, upsertVoice } from "./voiceForm";

const voice = (over: Partial<Voice>): Voice => ({
  id: "v1",
  name: "Narrator",
  mode: "design",
  language: "en",
  ref_text: "",
  references: [],
  description: "",
  speaker: "",
  instruction: "",
  note: "",
  tags: [],
  sample_url: null,
  created_at: "",
  updated_at: "",
  ...over,
});

const design = voice({ id: "d", name: "Deep", mode: "design", language: "de", description: "A deep voice.\nPitch: low" });
const custom = voice({ id: "c", name: "Serena calm", mode: "custom", speaker: "Serena", instruction: "calm" });
const clone = voice({ id: "k", name: "Grandpa", mode: "clone", language: "fr", ref_text: "Bonjour à tous.", references: [{ file: "a.wav", duration: 4 }], tags: ["Family", "old"] });

describe("voice and form", () => {
  it.each<{ v: Voice; form: FormVoice }>([
    { v: design, form: { mode: "design", language: "de", instruct: "A deep voice.\nPitch: low" } },
    { v: custom, form: { mode: "custom", language: "en", speaker: "Serena", instruct: "calm" } },
    // the references stay in the library: the view generates through the voice
    { v: clone, form: { mode: "clone", language: "fr", referenceAudioIds: [], refText: "Bonjour à tous." } },
    { v: voice({ mode: "design", language: "" }), form: { mode: "design", language: "en", instruct: "" } },
  ])("a $v.mode voice fills its form, and the form is that voice", ({ v, form }) => {
    expect(formOf(v)).toEqual(form);
    expect(formMatches(v, form)).toBe(true);
  });

  it.each<{ name: string; v: Voice; form: FormVoice }>([
    { name: "an edited description", v: design, form: { mode: "design", language: "de", instruct: "A deep voice." } },
    { name: "another language", v: design, form: { mode: "design", language: "en", instruct: design.description } },
    { name: "another speaker", v: custom, form: { mode: "custom", language: "en", speaker: "Ryan", instruct: "calm" } },
    { name: "another instruction", v: custom, form: { mode: "custom", language: "en", speaker: "Serena", instruct: "angry" } },
    { name: "another mode", v: custom, form: { mode: "design", language: "en", instruct: "calm" } },
    { name: "another transcript", v: clone, form: { mode: "clone", language: "fr", referenceAudioIds: [], refText: "Salut." } },
  ])("the form is no longer the voice after $name", ({ v, form }) => {
    expect(formMatches(v, form)).toBe(false);
  });

  it("spaces around a text do not make another voice", () => {
    expect(formMatches(design, { mode: "design", language: "de", instruct: `  ${design.description}\n` })).toBe(true);
  });

  it.each<{ form: FormVoice; want: object }>([
    { form: { mode: "design", language: "de", instruct: " A deep voice. " }, want: { name: "New", mode: "design", language: "de", description: "A deep voice.", tags: ["a"] } },
    { form: { mode: "custom", language: "en", speaker: "Ryan", instruct: "  " }, want: { name: "New", mode: "custom", language: "en", speaker: "Ryan", tags: ["a"] } },
    { form: { mode: "custom", language: "en", speaker: "Ryan", instruct: "whisper" }, want: { name: "New", mode: "custom", language: "en", speaker: "Ryan", instruction: "whisper", tags: ["a"] } },
    {
      form: { mode: "clone", language: "", referenceAudioIds: ["r1", "r2"], refText: " Hello. " },
      want: { name: "New", mode: "clone", language: "en", reference_audio_ids: ["r1", "r2"], ref_text: "Hello.", tags: ["a"] },
    },
  ])("a $form.mode form saved as a voice sends its own fields only", ({ form, want }) => {
    expect(newVoiceOf("  New ", ["a"], form)).toEqual(want);
  });

  it("sends no tags when there are none", () => {
    expect(newVoiceOf("x", [], { mode: "design", language: "en", instruct: "d" })).not.toHaveProperty("tags");
  });
});

describe("voice list", () => {
  it.each([
    ["", []],
    ["warm, calm", ["warm", "calm"]],
    [" warm ,, Warm, old   man ,", ["warm", "old man"]],
  ])("tags of %j", (text, want) => {
    expect(parseTags(text)).toEqual(want);
  });

  it("an update sends only what changed", () => {
    expect(changedFields(clone, { name: " Grandpa ", tags: ["Family", "old"], note: "" })).toEqual({});
    expect(changedFields(clone, { name: "Opa ", tags: ["old"], language: "de" })).toEqual({ name: "Opa", tags: ["old"], language: "de" });
    expect(changedFields(clone, { tags: ["old", "Family"] })).toEqual({ tags: ["old", "Family"] });
  });

  it("finds a free name without regard to case", () => {
    const voices = [{ name: "Take" }, { name: "take (2)" }, { name: "Other" }];
    expect(freeName("Fresh", voices)).toBe("Fresh");
    expect(freeName(" TAKE ", voices)).toBe("TAKE (3)");
    expect(freeName("  ", [])).toBe("Voice");
  });

  it("searches every word across the voice's texts, within a mode", () => {
    const all = [design, custom, clone];
    const ids = (q: string, mode?: Parameters<typeof searchVoices>[2]) => searchVoices(all, q, mode).map((v) => v.id);
    expect(ids("")).toEqual(["d", "c", "k"]);
    expect(ids("family")).toEqual(["k"]);
    expect(ids("pitch LOW")).toEqual(["d"]);
    expect(ids("preset")).toEqual(["c"]);
    expect(ids("serena calm")).toEqual(["c"]);
    expect(ids("serena angry")).toEqual([]);
    expect(ids("", "clone")).toEqual(["k"]);
    expect(ids("deep", "custom")).toEqual([]);
  });

  it("keeps the list in name order when a voice is added or renamed", () => {
    const list = [voice({ id: "a", name: "alto" }), voice({ id: "b", name: "Bass" }), voice({ id: "t", name: "tenor" })];
    expect(upsertVoice(list, voice({ id: "n", name: "Baritone" })).map((v) => v.id)).toEqual(["a", "n", "b", "t"]);
    expect(upsertVoice(list, voice({ id: "a", name: "Zither" })).map((v) => v.id)).toEqual(["b", "t", "a"]);
    expect(upsertVoice(list, voice({ id: "b", name: "bass" })).map((v) => v.name)).toEqual(["alto", "bass", "tenor"]);
  });
});

describe("list window", () => {
  it.each([
    { name: "the top of a long list", args: [0, 640, 500, 64, 6], want: { first: 0, last: 16 } },
    { name: "the middle, with rows either side", args: [6400, 640, 500, 64, 6], want: { first: 94, last: 116 } },
    { name: "the end stops at the last row", args: [31360, 640, 500, 64, 6], want: { first: 484, last: 500 } },
    { name: "a short list is drawn whole", args: [0, 640, 3, 64, 6], want: { first: 0, last: 3 } },
    { name: "an empty list draws nothing", args: [0, 640, 0, 64, 6], want: { first: 0, last: 0 } },
    { name: "a scroll position beyond the list after it shrank", args: [99999, 640, 10, 64, 6], want: { first: 10, last: 10 } },
  ])("$name", ({ args: [top, viewport, count, row, overscan], want }) => {
    expect(listWindow(top, viewport, count, row, overscan)).toEqual(want);
  });

  it("scrolls only as far as needed to show a row", () => {
    expect(scrollToRow(5, 0, 640, 64)).toBeNull();
    expect(scrollToRow(10, 0, 640, 64)).toBe(64);
    expect(scrollToRow(2, 300, 640, 64)).toBe(128);
  });
});

describe("change time", () => {
  it("reads local time, and leaves a text that is no time as it is", () => {
    const d = new Date(2026, 0, 5, 7, 3, 59);
    expect(formatWhen(d.toISOString())).toBe("2026-01-05 07:03");
    expect(formatWhen("yesterday")).toBe("yesterday");
  });
});
