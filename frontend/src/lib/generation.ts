// What the generation views send with a job: the settings map, its defaults and presets, the
// order in which a request is checked before it is queued, and the queuing itself.

import { GenerateWithVoice, Qwen, QwenCustom, QwenDesign } from "../bridge";
import { toast } from "../components/ui/toaster";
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

// The voice design view's tuning, which the script's designed voices are spoken with too.
export const designTuning: Tuning = { temperature: 1, top_p: 0.9, top_k: 40, sample_rate: 24000 };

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

// The voice a job speaks with, one shape per kind of job.
export type GenerationVoice =
  // a preset speaker of the custom-voice model, with an optional style instruction
  | { mode: "custom"; speaker: string; instruct: string }
  // a voice made from its description
  | { mode: "design"; instruct: string }
  // the voice of reference recordings (their paths) and what they say
  | { mode: "clone"; references: string[]; refText: string }
  // a voice of the library, spoken with its own parameters (a clone voice's references live there)
  | { mode: "voice"; voiceId: string };

export interface GenerationRequest {
  projectId: string;
  title: string;
  text: string;
  settings: Settings;
}

export interface QueueMessages {
  // Tried in order before anything is sent: the first that fails is the error toast.
  checks?: Array<[boolean, string]>;
  // The info toast once the job is queued.
  queued?: string;
  // The error toast when the back-end refuses the job: a fixed text or one made from its error.
  failed?: string | ((error: unknown) => string);
}

function send(voice: GenerationVoice, { projectId, title, text, settings }: GenerationRequest): Promise<string> {
  switch (voice.mode) {
    case "custom":
      return QwenCustom(projectId, title, text, { ...settings, timbre: voice.speaker, instruct: voice.instruct });
    case "design":
      return QwenDesign(projectId, title, text, { ...settings, instruct: voice.instruct });
    case "clone":
      return Qwen(projectId, title, text, voice.references, { ...settings, pipeline_has_rvc: false, ref_text: voice.refText });
    case "voice":
      return GenerateWithVoice(projectId, voice.voiceId, title, text, { ...settings });
  }
}

// Queues one generation job with the toasts the views show: the first failed check, "Added to the
// processing queue", or "Failed" (unless messages say otherwise). The job's id, or null when
// nothing was queued.
export async function queueGeneration(voice: GenerationVoice, request: GenerationRequest, messages: QueueMessages = {}): Promise<string | null> {
  const failure = firstFailure(messages.checks ?? []);
  if (failure) {
    toast.error(failure);
    return null;
  }
  try {
    const job = await send(voice, request);
    toast.info(messages.queued ?? "Added to the processing queue");
    return job;
  } catch (e) {
    console.error(`queue ${voice.mode} generation:`, e);
    const failed = messages.failed ?? "Failed";
    toast.error(typeof failed === "string" ? failed : failed(e));
    return null;
  }
}
