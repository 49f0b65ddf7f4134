// The typed bridge to the back-end: one function per bound operation (positional arguments, a
// promise that rejects with the back-end's error text) and onEvent over the event stream.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface VersionInfo {
  version: string;
  download_url: string;
}

// Nullable columns of the repository records arrive wrapped.
export type NullString = { String: string; Valid: boolean };
export type NullInt64 = { Int64: number; Valid: boolean };

export type JobRecord = Record<string, unknown>;
export type JobLogRecord = Record<string, unknown>;
export interface PluginRow {
  ID: string;
  Name: string;
  DisplayName: string;
  PluginType: string;
  Category: NullString;
  Installed: boolean;
  Enabled: boolean;
  InstallStatus: string;
  ServiceStatus: string;
  LastError: NullString;
  [key: string]: unknown;
}
// What a running AI service says about itself: its models, device, precision and loading.
export interface ServiceHealth {
  status?: string;
  progress?: number;
  step?: string;
  engine?: string | null;
  device?: string;
  dtype?: string;
  device_note?: string;
  models?: { mode?: string; name?: string; bytes?: number }[];
  loading?: { model?: string; mode?: string; progress?: number } | null;
  http_status?: number;
}
export type ProjectData = { id: string; name: string; path: string; description: string; created_at: string };
export interface AudioFile {
  id: string;
  filename: string;
  path: string;
  duration: number;
  sample_rate: number;
  channels: number;
}
export interface AudioRecord extends AudioFile {
  project_id: string;
}
export interface GeneratedAudioRecord {
  ID: string;
  ProjectID: string;
  JobID: NullString;
  Title: NullString;
  TextPrompt: NullString;
  OutputPath: string;
  GenerationType: NullString;
  ModelUsed: NullString;
  CreatedAt: string;
}
export type StorylineData = Record<string, unknown>;
export type StorylineTrackData = Record<string, unknown>;
export type StorylineClipData = Record<string, unknown>;
export interface SettingsData {
  whisper_model: string;
  qwen_voice_design_model: string;
  qwen_voice_clone_model: string;
  qwen_voice_custom_model: string;
  qwen_models_downloaded: string;
  continue_on_cpu: string;
  tts_chunk_chars?: string;
  tts_engine?: string;
  stt_engine?: string;
  tts_remote_custom_url?: string;
  tts_remote_design_url?: string;
  tts_remote_clone_url?: string;
  stt_remote_url?: string;
  stt_remote_model?: string;
  remote_slots_per_server?: string;
  remote_ca_file?: string;
  remote_tts_key_set?: string;
  remote_stt_key_set?: string;
  qc_mode?: string;
  qc_max_wer?: string;
  qc_retries?: string;
}
export interface RemoteTestRow {
  url: string;
  ok: boolean;
  models: string[];
  error: string;
  millis: number;
}
export type DashboardStats = Record<string, unknown>;
export type ProjectStats = Record<string, unknown>;
export interface ProjectDatasetStats {
  audio_files: number;
  dataset_duration: number;
  avg_duration: number;
}
export interface GeneratedOverview {
  generated_files: number;
  last_generated: string;
  latest_model: string;
}
export type GenerationSettings = Record<string, unknown>;

// Calls one operation by name. Rejects with the error text (a string), as every caller expects.
export async function call<T>(name: string, ...args: unknown[]): Promise<T> {
  let res: Response;
  try {
    res = await fetch(`/bridge/call/${name}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      credentials: "same-origin",
      body: JSON.stringify(args),
    });
  } catch (e) {
    throw `${name}: ${e instanceof Error ? e.message : String(e)}`;
  }
  let body: { result?: unknown; error?: string };
  try {
    body = await res.json();
  } catch {
    throw `${name}: HTTP ${res.status}`;
  }
  if (body && typeof body.error === "string") {
    throw body.error;
  }
  return (body?.result ?? null) as T;
}

// Shell
export const OpenAudioFilesDialog = () => call<string[] | null>("OpenAudioFilesDialog");
export const CheckForUpdate = () => call<VersionInfo | null>("CheckForUpdate");
export const OpenURL = (url: string) => call<null>("OpenURL", url);

// Jobs
export const Qwen = (projectId: string, title: string, text: string, refAudioPaths: string[], settings: GenerationSettings) =>
  call<string>("Qwen", projectId, title, text, refAudioPaths, settings);
export const QwenDesign = (projectId: string, title: string, text: string, settings: GenerationSettings) =>
  call<string>("QwenDesign", projectId, title, text, settings);
export const QwenCustom = (projectId: string, title: string, text: string, settings: GenerationSettings) =>
  call<string>("QwenCustom", projectId, title, text, settings);
export const CancelJob = (jobId: string) => call<null>("CancelJob", jobId);
// A failed or cancelled generation queued again; resolves to the new job's id.
export const RetryJob = (jobId: string) => call<string>("RetryJob", jobId);
export const ListJobs = (status: string) => call<JobRecord[] | null>("ListJobs", status);
export const GetJobLogs = (jobId: string) => call<JobLogRecord[] | null>("GetJobLogs", jobId);
export const GetQueueHold = () => call<string | null>("GetQueueHold");

// AI services and plugins
export const WhisperTranscribe = (audioPath: string, language: string) => call<string>("WhisperTranscribe", audioPath, language);
export const GetAIServicesStatus = () => call<Record<string, string>>("GetAIServicesStatus");
export const StartPlugin = (name: string) => call<null>("StartPlugin", name);
export const StopPlugin = (name: string) => call<null>("StopPlugin", name);
export const RestartPlugin = (name: string) => call<null>("RestartPlugin", name);
export const ListPlugins = () => call<PluginRow[] | null>("ListPlugins");
export const GetServiceHealth = (name: string) => call<ServiceHealth>("GetServiceHealth", name);
export const InstallPlugin = (name: string) => call<null>("InstallPlugin", name);
export const EnablePlugin = (name: string) => call<null>("EnablePlugin", name);
export const DisablePlugin = (name: string) => call<null>("DisablePlugin", name);
export const DownloadQwenModels = () => call<null>("DownloadQwenModels");

// Projects
export const CreateProject = (name: string, description: string) => call<ProjectData>("CreateProject", name, description);
export const ListProjects = () => call<ProjectData[] | null>("ListProjects");
export const GetProject = (id: string) => call<ProjectData>("GetProject", id);
export const DeleteProject = (id: string) => call<null>("DeleteProject", id);

// Audio library
export const UploadAudio = (projectId: string, sourcePath: string) => call<AudioFile>("UploadAudio", projectId, sourcePath);
export const ListAudio = (projectId: string) => call<AudioRecord[] | null>("ListAudio", projectId);
export const DeleteAudio = (audioId: string) => call<null>("DeleteAudio", audioId);
export const DownloadAudio = (audioId: string, format: string) => call<null>("DownloadAudio", audioId, format);
export const ListGenerated = (projectId: string) => call<GeneratedAudioRecord[] | null>("ListGenerated", projectId);
export const DeleteGenerated = (id: string) => call<null>("DeleteGenerated", id);
export const DownloadGenerated = (id: string, format: string) => call<null>("DownloadGenerated", id, format);

// Recordings: new takes made from a recording, and what makes one a poor reference.
export type AudioBadge = "too_short" | "too_long" | "clipping" | "noisy" | "too_quiet";
export interface AudioAnalysis {
  duration: number;
  peak_db: number;
  rms_db: number;
  noise_floor_db: number;
  loudness_lufs: number;
  clipped_samples: number;
  badges: AudioBadge[];
  // at most 1000 values between 0 and 1, evenly over the recording
  peaks: number[];
}
export interface CleanOptions {
  denoise: boolean;
  normalize: boolean;
  trim_silence: boolean;
}
export const TrimAudio = (audioId: string, start: number, end: number) => call<AudioRecord>("TrimAudio", audioId, start, end);
export const CleanAudio = (audioId: string, options: CleanOptions) => call<AudioRecord>("CleanAudio", audioId, options);
export const AnalyzeAudio = (audioId: string) => call<AudioAnalysis>("AnalyzeAudio", audioId);

// Voices: kept across projects.
export type VoiceMode = "clone" | "design" | "custom";
export interface VoiceReference {
  file: string;
  duration: number;
}
export interface Voice {
  id: string;
  name: string;
  mode: VoiceMode;
  language: string;
  ref_text: string;
  references: VoiceReference[];
  description: string;
  speaker: string;
  instruction: string;
  note: string;
  tags: string[];
  // the media route of the voice's sample take, once it has one
  sample_url: string | null;
  created_at: string;
  updated_at: string;
}
export interface NewVoice {
  name: string;
  mode: VoiceMode;
  language: string;
  reference_audio_ids?: string[];
  ref_text?: string;
  description?: string;
  speaker?: string;
  instruction?: string;
  tags?: string[];
  note?: string;
}
export type VoiceFields = Partial<Pick<Voice, "name" | "language" | "ref_text" | "description" | "speaker" | "instruction" | "tags" | "note">>;
export const ListVoices = () => call<Voice[] | null>("ListVoices");
export const GetVoice = (id: string) => call<Voice>("GetVoice", id);
export const CreateVoice = (fields: NewVoice) => call<Voice>("CreateVoice", fields);
export const UpdateVoice = (id: string, fields: VoiceFields) => call<Voice>("UpdateVoice", id, fields);
export const DeleteVoice = (id: string) => call<null>("DeleteVoice", id);
export const SaveVoiceFromGenerated = (generatedId: string, name: string) => call<Voice>("SaveVoiceFromGenerated", generatedId, name);
// Resolves to the job's id; the voice's sample_url is set once the job completes.
export const PreviewVoice = (id: string, text: string) => call<string>("PreviewVoice", id, text);
export const GenerateWithVoice = (projectId: string, voiceId: string, title: string, text: string, settings: GenerationSettings) =>
  call<string>("GenerateWithVoice", projectId, voiceId, title, text, settings);
// false (or null) when the user cancelled the dialog.
export const ExportVoice = (id: string) => call<boolean>("ExportVoice", id);
export const ImportVoice = () => call<Voice | null>("ImportVoice");

// Storylines
export const CreateStoryline = (projectId: string, name: string) => call<StorylineData>("CreateStoryline", projectId, name);
export const ListStorylines = (projectId: string) => call<StorylineData[] | null>("ListStorylines", projectId);
export const GetStoryline = (id: string) => call<StorylineData>("GetStoryline", id);
export const DeleteStoryline = (id: string) => call<null>("DeleteStoryline", id);
export const CreateStorylineTrack = (storylineId: string) => call<StorylineTrackData>("CreateStorylineTrack", storylineId);
export const DeleteStorylineTrack = (trackId: string) => call<null>("DeleteStorylineTrack", trackId);
export const SetStorylineTrackMuted = (trackId: string, muted: boolean) => call<null>("SetStorylineTrackMuted", trackId, muted);
export const AddStorylineClip = (trackId: string, audioId: string | null, generatedId: string | null, start: number, duration: number) =>
  call<StorylineClipData>("AddStorylineClip", trackId, audioId, generatedId, start, duration);
export const UpdateStorylineClipPosition = (clipId: string, start: number) => call<null>("UpdateStorylineClipPosition", clipId, start);
export const UpdateStorylineClipTrackAndPosition = (clipId: string, trackId: string, start: number) =>
  call<null>("UpdateStorylineClipTrackAndPosition", clipId, trackId, start);
export const ExportStoryline = (id: string, format: string) => call<null>("ExportStoryline", id, format);

// Backup
export const ExportProjectBackup = (projectId: string) => call<boolean>("ExportProjectBackup", projectId);
export const ImportProjectBackup = () => call<boolean>("ImportProjectBackup");

// Settings and statistics
export const GetSettings = () => call<SettingsData>("GetSettings");
export const SetSetting = (key: string, value: string) => call<null>("SetSetting", key, value);
export const SetRemoteAPIKey = (service: "tts" | "stt", key: string) => call<null>("SetRemoteAPIKey", service, key);
// The speech API for other programs: its settings with their defaults, the port it listens on (0:
// none), and its key, which only these two calls reveal.
export interface APISettings {
  api_enabled: string;
  api_port: string;
  api_bind: string;
  api_allowed_origins: string;
  api_allowed_hosts: string;
  api_keep_outputs: string;
  api_project: string;
  listening_port: number;
}
export const GetAPISettings = () => call<APISettings>("GetAPISettings");
export const GetAPIKey = () => call<string>("GetAPIKey");
export const RenewAPIKey = () => call<string>("RenewAPIKey");
export const TestRemoteEngine = (service: "tts" | "stt") => call<RemoteTestRow[]>("TestRemoteEngine", service);
export const GetRemoteEngineStatus = () => call<Record<string, string>>("GetRemoteEngineStatus");
export const GetDashboardStats = () => call<DashboardStats>("GetDashboardStats");
export const GetProjectStats = (projectId: string) => call<ProjectStats>("GetProjectStats", projectId);
export const GetProjectDatasetStats = (projectId: string) => call<ProjectDatasetStats>("GetProjectDatasetStats", projectId);
export const GetGeneratedOverview = (projectId: string) => call<GeneratedOverview>("GetGeneratedOverview", projectId);

// Files dropped in a browser carry no path on this machine: their bytes go to the bridge, which
// stores them like UploadAudio stores a local file, under the file's own name. Rejects with the
// error text, as call() does.
export const maxDroppedFileBytes = 2 * 1024 * 1024 * 1024;
export async function uploadDroppedFile(projectId: string, file: File): Promise<AudioFile> {
  if (file.size > maxDroppedFileBytes) throw `upload: the file is larger than 2 GiB`;
  let res: Response;
  try {
    res = await fetch(`/bridge/upload/${encodeURIComponent(projectId)}?name=${encodeURIComponent(file.name)}`, {
      method: "POST",
      headers: { "Content-Type": "application/octet-stream" },
      credentials: "same-origin",
      body: file,
    });
  } catch (e) {
    throw `upload: ${e instanceof Error ? e.message : String(e)}`;
  }
  let body: { result?: unknown; error?: string };
  try {
    body = await res.json();
  } catch {
    throw `upload: HTTP ${res.status}`;
  }
  if (body && typeof body.error === "string") throw body.error;
  return (body?.result ?? null) as AudioFile;
}

// ---- events ----

type Handler = (payload: any) => void; // eslint-disable-line @typescript-eslint/no-explicit-any

const handlers = new Map<string, Set<Handler>>();
let source: EventSource | null = null;
let retryTimer: ReturnType<typeof setTimeout> | null = null;
// The id of the newest event delivered. The server numbers its events and replays what a
// stream missed; this keeps a replay that overlaps what was seen from being delivered twice.
let lastSeenId = 0;

function dispatch(channel: string, e: MessageEvent) {
  const id = Number(e.lastEventId);
  if (e.lastEventId !== "" && Number.isFinite(id)) {
    if (id <= lastSeenId) return;
    lastSeenId = id;
  }
  let payload: unknown = null;
  try {
    payload = e.data ? JSON.parse(e.data) : null;
  } catch {
    payload = e.data;
  }
  for (const h of Array.from(handlers.get(channel) ?? [])) {
    try {
      h(payload);
    } catch (err) {
      console.error(`event handler for ${channel}:`, err);
    }
  }
}

function listen(es: EventSource, channel: string) {
  es.addEventListener(channel, (e) => dispatch(channel, e as MessageEvent));
}

// The browser reconnects a dropped stream by itself (sending the last id it saw); a stream it
// gave up on (the server answered an error, or was gone for a while) is opened again here,
// resuming after the last event delivered.
function connect() {
  const url = lastSeenId > 0 ? `/bridge/events?lastEventId=${lastSeenId}` : "/bridge/events";
  const es = new EventSource(url, { withCredentials: true });
  source = es;
  for (const channel of handlers.keys()) listen(es, channel);
  es.onerror = () => {
    if (es.readyState === EventSource.CLOSED && source === es && retryTimer === null) {
      retryTimer = setTimeout(() => {
        retryTimer = null;
        if (source === es) connect();
      }, 1000);
    }
  };
}

// A "job_event" payload: one step of one job (created, started, progress, log, completed, failed,
// cancelled), with the job's status and progress where the step changes them.
export interface JobEvent {
  type: string;
  job_id: string;
  status?: string;
  progress?: number;
  message?: string;
}

// Calls handler with each payload sent on channel; returns the function that stops it.
export function onEvent<T = unknown>(channel: string, handler: (payload: T) => void): () => void {
  let set = handlers.get(channel);
  if (!set) {
    set = new Set();
    handlers.set(channel, set);
    if (source) listen(source, channel);
  }
  set.add(handler as Handler);
  if (!source) connect();
  return () => {
    handlers.get(channel)?.delete(handler as Handler);
  };
}

// Whether the event stream is open (tests and diagnostics).
export function eventsConnected(): boolean {
  return source?.readyState === EventSource.OPEN;
}

// ---- scripts ----

export interface ScriptLine {
  index: number;
  speaker: string;
  text: string;
  start: number | null;
  end: number | null;
  // Present on stored scripts.
  status?: "pending" | "queued" | "running" | "completed" | "failed";
  job_id?: string | null;
  generated_id?: string | null;
  error?: string | null;
  clip_start?: number | null;
  duration?: number | null;
  overrun?: boolean;
}
export interface ParsedScript {
  format: string;
  lines: ScriptLine[];
  speakers: string[];
  warnings: string[];
}
export interface ScriptVoice {
  mode: "custom" | "design" | "clone";
  speaker?: string;
  instruct?: string;
  audio_ids?: string[];
  ref_text?: string;
  language?: string;
  speed?: number;
  // set when the speaker speaks with a voice of the library; the cast keeps what it needs
  voice_id?: string;
  name?: string;
}
export interface ScriptData {
  id: string;
  project_id: string;
  name: string;
  format: string;
  storyline_id: string | null;
  line_count: number;
  lines: ScriptLine[] | null;
  speakers: string[];
  voices: Record<string, ScriptVoice | null>;
  warnings: string[];
}
export const ParseScript = (text: string, format: string) => call<ParsedScript>("ParseScript", text, format);
export const CreateScript = (projectId: string, name: string, text: string, format: string) =>
  call<ScriptData>("CreateScript", projectId, name, text, format);
export const ListScripts = (projectId: string) => call<ScriptData[] | null>("ListScripts", projectId);
export const GetScript = (id: string) => call<ScriptData>("GetScript", id);
export const DeleteScript = (id: string) => call<null>("DeleteScript", id);
export const SetScriptVoice = (scriptId: string, speaker: string, voice: ScriptVoice | { voice_id: string }) =>
  call<null>("SetScriptVoice", scriptId, speaker, voice);
export const GenerateScript = (scriptId: string) => call<{ storyline_id: string; job_ids: string[] }>("GenerateScript", scriptId);
export const RegenerateScriptLine = (scriptId: string, index: number, text?: string) =>
  text === undefined ? call<string>("RegenerateScriptLine", scriptId, index) : call<string>("RegenerateScriptLine", scriptId, index, text);
export const ExportStorylineSubtitles = (storylineId: string, format: "srt" | "vtt") =>
  call<null>("ExportStorylineSubtitles", storylineId, format);

// The quality check: every generated chunk heard back and compared with its text.
export type ChunkState = "passed" | "flagged" | "accepted" | "replaced";
export interface ChunkQuality {
  job_id: string;
  index: number;
  text: string;
  transcript: string;
  wer: number;
  faults: string[];
  attempts: number;
  state: ChunkState;
  start: number;
  end: number;
}
export interface QualitySummary {
  job_id: string;
  chunks: number;
  to_review: number;
}
export interface QualityReport {
  job_id: string;
  take_id: string;
  summary: QualitySummary;
  chunks: ChunkQuality[];
}
export const GetQualityReport = (jobId: string) => call<QualityReport>("GetQualityReport", jobId);
export const AcceptChunk = (jobId: string, index: number) => call<null>("AcceptChunk", jobId, index);
export const RegenerateChunk = (jobId: string, index: number, text: string) =>
  call<ChunkQuality>("RegenerateChunk", jobId, index, text);
export const GetQualitySummaries = (projectId: string) =>
  call<Record<string, QualitySummary>>("GetQualitySummaries", projectId);
export const GetJobQuality = (jobId: string) => call<QualitySummary>("GetJobQuality", jobId);
