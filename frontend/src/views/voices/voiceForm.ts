// Voices of the library and the generation forms: what a voice puts into a form when it is
// chosen, what a form keeps when it is saved as a voice, whether the form still is that voice,
// and how the list is searched.

import type { Voice, VoiceFields, VoiceMode, NewVoice } from "../../bridge";

// A generation form as a voice sees it, one shape per mode.
export type FormVoice =
  | { mode: "design"; language: string; instruct: string }
  | { mode: "custom"; language: string; speaker: string; instruct: string }
  // the references are recordings of the project's library, by id
  | { mode: "clone"; language: string; referenceAudioIds: string[]; refText: string };

export const modeLabels: Record<VoiceMode, string> = { clone: "Clone", design: "Design", custom: "Preset" };

// The form a chosen voice fills. A clone voice's recordings live in the library, not in the
// project, so its form names none: the view generates through the voice itself.
export function formOf(voice: Voice): FormVoice {
  const language = voice.language || "en";
  switch (voice.mode) {
    case "design":
      return { mode: "design", language, instruct: voice.description };
    case "custom":
      return { mode: "custom", language, speaker: voice.speaker, instruct: voice.instruction };
    case "clone":
      return { mode: "clone", language, referenceAudioIds: [], refText: voice.ref_text };
  }
}

// Tags as typed: split at commas, trimmed, blanks dropped, each once (case-insensitively, the
// first spelling kept).
export function parseTags(text: string): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const raw of text.split(",")) {
    const t = raw.trim().replace(/\s+/g, " ");
    if (!t || seen.has(t.toLowerCase())) continue;
    seen.add(t.toLowerCase());
    out.push(t);
  }
  return out;
}

export const tagsText = (tags: readonly string[]) => tags.join(", ");

// What CreateVoice is asked for when a form is saved as a voice. Only the mode's own fields are
// sent; an optional field left blank is not sent at all.
export function newVoiceOf(name: string, tags: string[], form: FormVoice): NewVoice {
  const base = { name: name.trim(), mode: form.mode, language: form.language || "en", ...(tags.length ? { tags } : {}) };
  switch (form.mode) {
    case "design":
      return { ...base, description: form.instruct.trim() };
    case "custom":
      return { ...base, speaker: form.speaker, ...(form.instruct.trim() ? { instruction: form.instruct.trim() } : {}) };
    case "clone":
      return { ...base, reference_audio_ids: form.referenceAudioIds, ref_text: form.refText.trim() };
  }
}

// Whether the form still speaks with the voice it was filled from: an edit to a field the voice
// holds makes it a voice of its own. Spaces around the texts do not count.
export function formMatches(voice: Voice, form: FormVoice): boolean {
  if (voice.mode !== form.mode || (voice.language || "en") !== form.language) return false;
  const same = (a: string | undefined, b: string | undefined) => (a ?? "").trim() === (b ?? "").trim();
  switch (form.mode) {
    case "design":
      return same(voice.description, form.instruct);
    case "custom":
      return voice.speaker === form.speaker && same(voice.instruction, form.instruct);
    case "clone":
      return same(voice.ref_text, form.refText);
  }
}

// The fields of an edit that differ from the voice, for UpdateVoice; empty when nothing changed.
export function changedFields(voice: Voice, edit: VoiceFields): VoiceFields {
  const out: VoiceFields = {};
  for (const [key, raw] of Object.entries(edit) as [keyof VoiceFields, VoiceFields[keyof VoiceFields]][]) {
    if (raw === undefined) continue;
    const value = key === "name" && typeof raw === "string" ? raw.trim() : raw;
    const before = voice[key];
    const differs = Array.isArray(value) ? !Array.isArray(before) || value.join("\u0000") !== before.join("\u0000") : value !== before;
    if (differs) (out as Record<string, unknown>)[key] = value;
  }
  return out;
}

// A name no voice has yet (names are compared without case): the wish itself, else the wish
// with " (2)", " (3)" and so on.
export function freeName(wish: string, voices: readonly Pick<Voice, "name">[]): string {
  const base = wish.trim() || "Voice";
  const taken = new Set(voices.map((v) => v.name.toLowerCase()));
  if (!taken.has(base.toLowerCase())) return base;
  for (let n = 2; ; n++) {
    const name = `${base} (${n})`;
    if (!taken.has(name.toLowerCase())) return name;
  }
}

// The voices a search asks for: every word must be found in the name, a tag, the language, the
// mode, the description, the speaker or the note. The list keeps its order.
export function searchVoices(voices: readonly Voice[], query: string, mode: VoiceMode | "all" = "all"): Voice[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  return voices.filter((v) => {
    if (mode !== "all" && v.mode !== mode) return false;
    if (words.length === 0) return true;
    const hay = [v.name, ...v.tags, v.language, modeLabels[v.mode], v.description, v.speaker, v.instruction, v.note].join("\n").toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

// The list after one voice was created or changed: in it once, in name order as ListVoices gives.
export function upsertVoice(voices: readonly Voice[], voice: Voice): Voice[] {
  const rest = voices.filter((v) => v.id !== voice.id);
  const at = rest.findIndex((v) => v.name.localeCompare(voice.name, undefined, { sensitivity: "base" }) > 0);
  return at < 0 ? [...rest, voice] : [...rest.slice(0, at), voice, ...rest.slice(at)];
}

// One line that tells voices of a mode apart.
export function voiceSummary(v: Voice): string {
  switch (v.mode) {
    case "clone": {
      const seconds = v.references.reduce((s, r) => s + (r.duration || 0), 0);
      const n = v.references.length;
      return `${n} ${n === 1 ? "recording" : "recordings"}${seconds > 0 ? `, ${Math.round(seconds)} s` : ""}${v.ref_text ? ` · “${v.ref_text}”` : ""}`;
    }
    case "design":
      return v.description.split("\n")[0] ?? "";
    case "custom":
      return [v.speaker.replace("_", " "), v.instruction].filter(Boolean).join(" · ");
  }
}

export function referenceUrl(voiceId: string, n: number): string {
  return `/voices/${encodeURIComponent(voiceId)}/reference/${n}`;
}

// When a voice changed, as "2026-12-18 14:05" in local time. Written by hand: the first
// Intl formatter of a page loads the locale's data, tens of milliseconds on the main thread.
export function formatWhen(text: string): string {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}
