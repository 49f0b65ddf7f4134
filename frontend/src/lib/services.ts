import type { PluginRow, SettingsData } from "../bridge";

export type ServiceStatus = Record<string, string>;

// Services block the interface only while one of them is starting or loading; stopped ones
// were not asked to run.
export function servicesReady(status: ServiceStatus): boolean {
  return Object.values(status).every((phase) => phase === "running" || phase === "stopped");
}

export type LogTone = "error" | "success" | "download" | "plain";

export function logLineTone(line: string): LogTone {
  const l = line.toLowerCase();
  if (l.includes("error") || l.includes("failed")) return "error";
  if (l.includes("successfully installed")) return "success";
  if (l.includes("downloading") || l.includes("collecting")) return "download";
  return "plain";
}

export interface PluginState {
  installed: boolean;
  enabled: boolean;
}

// Plugin rows keyed by name; a name without a row is neither installed nor enabled.
export function pluginState(rows: PluginRow[] | null | undefined, name: string): PluginState {
  const row = (rows ?? []).find((r) => r.Name === name);
  const installed = row?.Installed === true;
  return { installed, enabled: installed && row?.Enabled === true };
}

// The setting that sends a plugin's work to remote servers; such work needs no local plugin.
const remoteEngineSetting: Record<string, "tts_engine" | "stt_engine"> = { qwen: "tts_engine", whisper: "stt_engine" };

export function servedRemotely(settings: SettingsData | null | undefined, name: string): boolean {
  const key = remoteEngineSetting[name];
  return !!key && settings?.[key] === "remote";
}

// What the interface may ask of a plugin: a local one that is installed and enabled, or its work
// sent to remote servers.
export function servedState(rows: PluginRow[] | null | undefined, settings: SettingsData | null | undefined, name: string): PluginState {
  if (servedRemotely(settings, name)) return { installed: true, enabled: true };
  return pluginState(rows, name);
}
