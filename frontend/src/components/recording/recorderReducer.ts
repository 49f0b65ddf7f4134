// The in-page recorder as a state machine. The component owns the microphone, the MediaRecorder
// and the upload, and hands in what happened; which buttons work, when a take is stopped and what
// the panel says follow from the state alone.

export type RecorderPhase =
  // nothing recorded yet, or the last take was kept or thrown away
  | "idle"
  // waiting for the browser to open the microphone
  | "requesting"
  | "recording"
  // the recorder was told to stop and has not yet handed over the take
  | "stopping"
  // a take waits to be heard, kept or thrown away
  | "recorded"
  // the take is on its way to the library
  | "uploading";

export interface Take {
  // an object URL the page can play; the component revokes it when the take goes
  url: string;
  mimeType: string;
  bytes: number;
  seconds: number;
}

export interface RecorderState {
  phase: RecorderPhase;
  // seconds since recording started, as the last tick measured it
  elapsed: number;
  // the input level of the last tick, 0 (silence) to 1 (full scale)
  level: number;
  take: Take | null;
  // what went wrong last (the microphone refused, nothing recorded, the upload failed)
  error: string | null;
  // the file name of the last take kept, for the panel to name it
  kept: string | null;
}

// A reference longer than this is no use to the cloning model; the take stops by itself.
export const MAX_RECORDING_SECONDS = 300;

export const initialRecorder: RecorderState = { phase: "idle", elapsed: 0, level: 0, take: null, error: null, kept: null };

export type RecorderAction =
  | { type: "start" }
  | { type: "granted" }
  | { type: "denied"; error: string }
  | { type: "tick"; elapsed: number; level: number }
  | { type: "stop" }
  | { type: "stopped"; take: Take | null }
  | { type: "discard" }
  | { type: "keep" }
  | { type: "kept"; name: string }
  | { type: "keepFailed"; error: string };

export function recorderReducer(state: RecorderState, action: RecorderAction): RecorderState {
  switch (action.type) {
    case "start":
      // A take waiting to be kept is thrown away by a new start; the component revokes its URL.
      if (state.phase !== "idle" && state.phase !== "recorded") return state;
      return { ...initialRecorder, phase: "requesting" };
    case "granted":
      return state.phase === "requesting" ? { ...state, phase: "recording", elapsed: 0, level: 0 } : state;
    case "denied":
      return state.phase === "requesting" ? { ...state, phase: "idle", error: action.error } : state;
    case "tick": {
      if (state.phase !== "recording") return state;
      const elapsed = Math.max(state.elapsed, action.elapsed);
      const level = Math.min(1, Math.max(0, action.level));
      return { ...state, elapsed, level, phase: elapsed >= MAX_RECORDING_SECONDS ? "stopping" : "recording" };
    }
    case "stop":
      return state.phase === "recording" ? { ...state, phase: "stopping", level: 0 } : state;
    case "stopped":
      if (state.phase !== "stopping" && state.phase !== "recording") return state;
      if (!action.take || action.take.bytes === 0) return { ...state, phase: "idle", level: 0, take: null, error: "Nothing was recorded" };
      return { ...state, phase: "recorded", level: 0, take: action.take, elapsed: action.take.seconds || state.elapsed };
    case "discard":
      return state.phase === "recorded" ? { ...initialRecorder } : state;
    case "keep":
      return state.phase === "recorded" && state.take ? { ...state, phase: "uploading", error: null } : state;
    case "kept":
      return state.phase === "uploading" ? { ...initialRecorder, kept: action.name } : state;
    case "keepFailed":
      // The take stays, so the user can try again or listen to it once more.
      return state.phase === "uploading" ? { ...state, phase: "recorded", error: action.error } : state;
  }
}

// The file extension a recorder's MIME type is stored under; the back-end reads the content, the
// extension only has to be one it accepts.
export function extensionFor(mimeType: string): string {
  const type = mimeType.split(";")[0].trim().toLowerCase();
  switch (type) {
    case "audio/ogg":
      return "ogg";
    case "audio/mp4":
    case "audio/aac":
      return "m4a";
    case "audio/wav":
    case "audio/x-wav":
      return "wav";
    case "audio/mpeg":
      return "mp3";
    default:
      return "webm";
  }
}

// The name a kept take is stored under: "Recording 2026-12-18 14.05.09.webm", in local time.
export function recordingName(at: Date, mimeType: string): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  const day = `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}`;
  const time = `${pad(at.getHours())}.${pad(at.getMinutes())}.${pad(at.getSeconds())}`;
  return `Recording ${day} ${time}.${extensionFor(mimeType)}`;
}

// The meter's level for a block of samples (-1..1): the RMS in decibels, -60 dB and below shown
// as nothing and 0 dB as full, so speech at a normal distance fills about two thirds.
export function meterLevel(samples: ArrayLike<number>): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
  const rms = Math.sqrt(sum / samples.length);
  if (rms <= 0) return 0;
  const db = 20 * Math.log10(rms);
  return Math.min(1, Math.max(0, (db + 60) / 60));
}

// The timer: minutes and two-digit seconds, "0:07".
export function formatTimer(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}
