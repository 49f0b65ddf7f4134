import type { AudioRecord, GeneratedAudioRecord } from "../bridge";
import { formatLocalDateTime } from "./format";

export interface GeneratedItem {
  id: string;
  name: string;
  model: string;
  text: string;
  created: string;
  path: string;
  url: string;
  // the job that spoke it: its quality check is kept by job
  jobId: string;
}

export function generatedUrl(id: string): string {
  return `/generated/${encodeURIComponent(id)}`;
}

export function audioUrl(id: string): string {
  return `/audio/${encodeURIComponent(id)}`;
}

export function mapGenerated(r: GeneratedAudioRecord): GeneratedItem {
  return {
    id: r.ID,
    name: r.Title?.String || "Untitled",
    model: r.GenerationType?.String || "XTTS",
    text: r.TextPrompt?.String || "",
    created: formatLocalDateTime(r.CreatedAt),
    path: r.OutputPath,
    url: generatedUrl(r.ID),
    jobId: r.JobID?.Valid ? r.JobID.String : "",
  };
}

export interface ReferenceItem {
  id: string;
  name: string;
  path: string;
  url: string;
  source: "library" | "generated";
  // seconds, when the record knows it (dataset audio); the storyline reads it for its clips
  duration?: number;
}

export function referenceFromAudio(a: AudioRecord): ReferenceItem {
  return { id: a.id, name: a.filename, path: a.path, url: audioUrl(a.id), source: "library", duration: a.duration };
}

export function referenceFromGenerated(g: GeneratedAudioRecord): ReferenceItem {
  const base = (g.OutputPath ?? "").split(/[/\\]/).pop();
  return {
    id: g.ID,
    name: g.Title?.String || base || "Generated Audio",
    path: g.OutputPath,
    url: generatedUrl(g.ID),
    source: "generated",
  };
}
