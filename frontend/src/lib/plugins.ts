// What the plugins and settings views show: plugin status and badges, the built-in texts, the
// model choices, and how installer events feed the overlay of an install or a model download.

import type { ServiceHealth } from "../bridge";
import type { InstallEvent, InstallerState } from "./installer";
import { maxLogLines } from "./installer";

export interface PluginView {
  Name: string;
  DisplayName: string;
  Installed: boolean;
  Enabled: boolean;
  ServiceStatus: string;
}

export const CROSS = "\u274C";

export const pluginTexts: Record<string, { description: string; tags: string[] }> = {
  qwen: {
    description:
      "Qwen3 TTS: expressive text-to-speech that designs new voices from a description, clones a voice from a short reference and speaks with preset speakers, in ten languages.",
    tags: ["expressive speech", "multilingual", "text to speech", "voice cloning"],
  },
  whisper: {
    description: "Whisper (OpenAI): speech-to-text that transcribes reference recordings for voice cloning, robust to noise and accents.",
    tags: ["speech to text", "transcription", "multilingual", "noise robust"],
  },
};

// The last status event wins over the row; without either a plugin is "stopped".
export function shownStatus(row: Pick<PluginView, "Name" | "ServiceStatus">, statuses: Record<string, string>): string {
  return statuses[row.Name] || row.ServiceStatus || "stopped";
}

export function statusDot(status: string): "green" | "orange" | "red" {
  if (status === "running") return "green";
  if (status === "loading") return "orange";
  return "red";
}

export function enabledBadge(row: Pick<PluginView, "Enabled">, status: string): "Starting" | "Enabled" | "Disabled" {
  if (row.Enabled && status === "loading") return "Starting";
  return row.Enabled ? "Enabled" : "Disabled";
}

function appendLog(log: string[], line: string | undefined): string[] {
  return line ? [...log.slice(-(maxLogLines - 1)), line] : log;
}

export function overlayOpen(step: string, firstLine: string): InstallerState {
  return { visible: true, initialized: true, overlayReady: false, progress: 0, step, log: [firstLine] };
}

export type PluginInstallOutcome = "completed" | "failed" | null;

// A plugin install: progress and step when the event has them, its log line (else its message)
// appended. Completion at 100 and a failure with a message end the install.
export function applyPluginInstallEvent(s: InstallerState, e: InstallEvent): { state: InstallerState; outcome: PluginInstallOutcome } {
  const ev = e ?? {};
  let state: InstallerState = {
    ...s,
    progress: typeof ev.progress === "number" ? ev.progress : s.progress,
    step: ev.step || s.step,
    log: appendLog(s.log, ev.logLine || ev.message),
  };
  if (ev.status === "completed" && ev.progress === 100) return { state, outcome: "completed" };
  if (ev.status === "failed" && ev.message) {
    state = { ...state, log: appendLog(state.log, `${CROSS} ${ev.message}`) };
    return { state, outcome: "failed" };
  }
  return { state, outcome: null };
}

export type DownloadOutcome = "completed" | "failed" | null;

// A model download: each message is logged and becomes the step, and the bar never goes back.
// The task ends with "All models downloaded", or with a line telling why it failed.
export function applyDownloadEvent(s: InstallerState, e: InstallEvent): { state: InstallerState; outcome: DownloadOutcome; hide: boolean } {
  const ev = e ?? {};
  const message = ev.message ?? "";
  const state: InstallerState = {
    ...s,
    progress: Math.max(s.progress, typeof ev.progress === "number" ? ev.progress : 0),
    step: message || s.step,
    log: appendLog(s.log, message),
  };
  let outcome: DownloadOutcome = null;
  if (message === "All models downloaded") outcome = "completed";
  else if (message.startsWith("Download failed:") || message.startsWith(`${CROSS} Failed to start:`)) outcome = "failed";
  return { state, outcome, hide: ev.progress === 100 };
}

export interface ModelChoice {
  key: string;
  title: string;
  description: string;
  fallback: string;
  options: { label: string; value: string }[];
}

export const modelChoices: ModelChoice[] = [
  {
    key: "qwen_voice_design_model",
    title: "Voice Designer",
    description: "Creates new voices from a written description of the speaker.",
    fallback: "Qwen3-TTS-12Hz-1.7B-VoiceDesign",
    options: [{ label: "Large", value: "Qwen3-TTS-12Hz-1.7B-VoiceDesign" }],
  },
  {
    key: "qwen_voice_clone_model",
    title: "Voice Cloning",
    description: "Clones a voice from a short reference recording: the smaller model is faster, the larger one more faithful.",
    fallback: "Qwen3-TTS-12Hz-0.6B-Base",
    options: [
      { label: "Medium", value: "Qwen3-TTS-12Hz-0.6B-Base" },
      { label: "Large", value: "Qwen3-TTS-12Hz-1.7B-Base" },
    ],
  },
  {
    key: "qwen_voice_custom_model",
    title: "Voice Custom",
    description: "Speaks with one of nine preset timbres under a style instruction.",
    fallback: "Qwen3-TTS-12Hz-1.7B-CustomVoice",
    options: [{ label: "Large", value: "Qwen3-TTS-12Hz-1.7B-CustomVoice" }],
  },
  {
    key: "whisper_model",
    title: "Whisper Model",
    description: "Turns speech into text: the tiny model is fast, the medium one more accurate.",
    fallback: "tiny",
    options: [
      { label: "Tiny", value: "tiny" },
      { label: "Medium", value: "medium" },
    ],
  },
];

export function settingValues(settings: Record<string, unknown> | null): Record<string, string> {
  const out: Record<string, string> = {};
  for (const m of modelChoices) {
    const v = settings?.[m.key];
    out[m.key] = typeof v === "string" && v ? v : m.fallback;
  }
  return out;
}

export interface HealthSummary {
  device: string;
  models: string[];
  loading: { text: string; progress: number } | null;
  note: string;
}

const shortModel = (name: string) => name.replace(/^Qwen\//, "");
const gigabytes = (bytes: number) => `${(bytes / 1e9).toFixed(1)} GB`;
const percent = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? Math.max(0, Math.min(100, Math.round(v))) : 0);

// A service's health answer as the plugins view shows it: where it runs, what it holds, and how
// far a download or load has come. Nothing for a service that did not answer.
export function healthSummary(h: ServiceHealth | null | undefined): HealthSummary | null {
  if (!h || typeof h !== "object") return null;
  const dtype = h.dtype && h.dtype !== "default" ? ` · ${h.dtype}` : "";
  const models = (Array.isArray(h.models) ? h.models : [])
    .filter((m) => m && typeof m.name === "string")
    .map((m) => (typeof m.bytes === "number" && m.bytes > 0 ? `${shortModel(m.name!)} (${gigabytes(m.bytes)})` : shortModel(m.name!)));
  let loading: HealthSummary["loading"] = null;
  if (h.loading && typeof h.loading.model === "string") {
    loading = { text: `Loading ${shortModel(h.loading.model)}`, progress: percent(h.loading.progress) };
  } else if (h.status === "loading") {
    loading = { text: h.step ? `Loading: ${h.step}` : "Loading", progress: percent(h.progress) };
  }
  return { device: `${h.device || "cpu"}${dtype}`, models, loading, note: h.device_note || "" };
}
