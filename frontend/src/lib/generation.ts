// What the generation views send with a job: the settings map, its defaults and presets, and
// the order in which a request is checked before it is queued.

import presetSpeakers from "./presetSpeakers.json";

export interface Settings {
  language: string;
  temperature: number;
  top_p: number;
  top_k: number;
  sample_rate: number;
  enhance_audio: boolean;
  speed: number;
}

export const defaultSettings: Settings = {
  language: "en",
  temperature: 0.7,
  top_p: 0.85,
  top_k: 40,
  sample_rate: 24000,
  enhance_audio: false,
  speed: 1,
};

export type Tuning = Pick<Settings, "temperature" | "top_p" | "top_k" | "sample_rate">;

export const sampleRates = [24000, 44100, 48000] as const;

export const languages: Array<{ code: string; name: string }> = [
  { code: "en", name: "English" },
  { code: "de", name: "German" },
  { code: "fr", name: "French" },
  { code: "es", name: "Spanish" },
  { code: "it", name: "Italian" },
  { code: "pt", name: "Portuguese" },
  { code: "ru", name: "Russian" },
  { code: "zh", name: "Chinese" },
  { code: "ja", name: "Japanese" },
  { code: "ko", name: "Korean" },
];

export const clonePresets: Array<{ name: string; tuning: Tuning }> = [
  { name: "clone", tuning: { temperature: 0.7, top_p: 0.85, top_k: 40, sample_rate: 24000 } },
  { name: "balanced", tuning: { temperature: 0.5, top_p: 0.7, top_k: 30, sample_rate: 24000 } },
  { name: "natural", tuning: { temperature: 0.85, top_p: 0.9, top_k: 50, sample_rate: 24000 } },
];

const designTuning: Tuning = { temperature: 1, top_p: 0.9, top_k: 40, sample_rate: 24000 };

function describe(sentence: string, attributes: Array<[string, string]>): string {
  return [sentence, ...attributes.map(([k, v]) => `${k}: ${v}`)].join("\n");
}

export const designPresets: Array<{ name: string; instruct: string; tuning: Tuning }> = [
  {
    name: "Laugh",
    tuning: designTuning,
    instruct: describe("A young English man with a joyful personality who can hardly keep from laughing while he talks.", [
      ["Gender", "Male"],
      ["Age", "Early twenties"],
      ["Pitch", "Medium-high, jumping up on the punchlines"],
      ["Speed", "Quick, with bursts"],
      ["Volume", "Loud"],
      ["Clarity", "Clear between the laughs"],
      ["Fluency", "Broken up by chuckles"],
      ["Emotion", "Amused and delighted"],
      ["Tone", "Bright and playful"],
      ["Personality", "Cheerful, outgoing"],
    ]),
  },
  {
    name: "Cry",
    tuning: designTuning,
    instruct: describe("A woman in her thirties speaking through tears after hearing painful news.", [
      ["Gender", "Female"],
      ["Age", "Thirties"],
      ["Pitch", "Unsteady, cracking upward"],
      ["Speed", "Slow, with long pauses"],
      ["Volume", "Soft"],
      ["Clarity", "Blurred by sobbing"],
      ["Fluency", "Halting, with catches of breath"],
      ["Emotion", "Grief"],
      ["Tone", "Trembling and fragile"],
      ["Personality", "Sensitive, open"],
    ]),
  },
  {
    name: "Cool",
    tuning: designTuning,
    instruct: describe("A calm, self-assured man who never raises his voice and never needs to.", [
      ["Gender", "Male"],
      ["Pitch", "Low"],
      ["Speed", "Relaxed"],
      ["Volume", "Moderate"],
      ["Clarity", "Crisp"],
      ["Fluency", "Smooth and effortless"],
      ["Emotion", "Detached"],
      ["Tone", "Dry and laid-back"],
      ["Personality", "Confident, unflappable"],
    ]),
  },
  {
    name: "Explain",
    tuning: designTuning,
    instruct: describe("A patient teacher explaining a new idea step by step to an interested listener.", [
      ["Gender", "Female"],
      ["Age", "Forties"],
      ["Pitch", "Medium"],
      ["Speed", "Measured"],
      ["Volume", "Moderate"],
      ["Clarity", "Very clear, every word articulated"],
      ["Fluency", "Even, with short pauses after key points"],
      ["Emotion", "Warm interest"],
      ["Tone", "Friendly and reassuring"],
      ["Personality", "Patient, knowledgeable"],
    ]),
  },
  {
    name: "Epic",
    tuning: designTuning,
    instruct: describe("A deep-voiced narrator announcing a legendary battle in a film trailer.", [
      ["Gender", "Male"],
      ["Age", "Fifties"],
      ["Pitch", "Very low"],
      ["Speed", "Slow and deliberate"],
      ["Volume", "Powerful"],
      ["Clarity", "Resonant"],
      ["Fluency", "Grand, with dramatic pauses"],
      ["Emotion", "Awe and gravity"],
      ["Tone", "Cinematic"],
      ["Personality", "Commanding"],
    ]),
  },
  {
    name: "Dear",
    tuning: designTuning,
    instruct: describe("An elderly grandmother reading a letter aloud to someone she loves.", [
      ["Gender", "Female"],
      ["Age", "Seventies"],
      ["Pitch", "Medium-low, slightly airy"],
      ["Speed", "Slow"],
      ["Volume", "Soft"],
      ["Clarity", "Gentle but clear"],
      ["Fluency", "Unhurried"],
      ["Emotion", "Tender affection"],
      ["Tone", "Warm and intimate"],
      ["Personality", "Kind, caring"],
    ]),
  },
];

export interface Speaker {
  name: string;
  description: string;
  gender: "Female" | "Male";
}

// The preset speakers of the custom-voice model. The list is shared: the back-end's check of a
// script voice and the offline speech service are tested against the same file.
export const speakers: Speaker[] = presetSpeakers.speakers as Speaker[];

// The first failed check of a request, as the toast names it, or null when it may be sent.
// Each check is a pair of a failure and its message, tried in order.
export function firstFailure(checks: Array<[boolean, string]>): string | null {
  for (const [failed, message] of checks) if (failed) return message;
  return null;
}

export const blank = (s: string | null | undefined) => !s || s.trim() === "";
