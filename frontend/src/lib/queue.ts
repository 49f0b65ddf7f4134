// The task queue's model: job items built from ListJobs records and kept current by "job_event"
// payloads, the tab a job belongs to, and the card title.

import type { JobEvent } from "../bridge";

export interface JobItem {
  ID: string;
  JobType: string;
  Payload: string;
  Status: string;
  Progress: number;
  CurrentStep: string;
  // The project the job belongs to ("" when unknown): where its result is shown.
  ProjectID: string;
}

export interface LogLine {
  ID: string;
  Message: string;
}

export const QUEUE_TABS = [
  { status: "running", label: "Running", empty: "No running jobs", paged: false },
  { status: "queued", label: "Queued", empty: "No queued jobs", paged: true },
  { status: "completed", label: "Completed", empty: "No completed jobs", paged: true },
  { status: "failed", label: "Failed", empty: "No failed jobs", paged: true },
] as const;

export const JOBS_PER_PAGE = 4;

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

// Optional texts arrive as {String, Valid}.
function optionalText(v: unknown): string {
  if (typeof v === "string") return v;
  if (v && typeof v === "object") {
    const o = v as { String?: unknown; Valid?: unknown };
    if (o.Valid && typeof o.String === "string") return o.String;
  }
  return "";
}

export function jobItemFromRecord(r: Record<string, unknown>): JobItem {
  return {
    ID: text(r.ID),
    JobType: text(r.JobType),
    Payload: text(r.Payload),
    Status: text(r.Status),
    Progress: typeof r.Progress === "number" ? r.Progress : 0,
    CurrentStep: "",
    ProjectID: optionalText(r.ProjectID),
  };
}

// Applies one event's fields to an item; a key the event leaves out means "no change".
export function applyJobEvent(item: JobItem, ev: JobEvent): JobItem {
  const next = { ...item };
  if (ev.status) next.Status = ev.status;
  if (typeof ev.progress === "number") next.Progress = ev.progress;
  if (ev.message) next.CurrentStep = ev.message;
  return next;
}

// Returns the list after one "job_event" payload. A "job_created" for an unknown id adds an item
// at the front (the event carries neither type nor payload, so it reads "unknown" until the next
// load); one for a listed id changes nothing, since the list can only be newer than that event.
export function mergeJobEvent(items: JobItem[], ev: JobEvent): JobItem[] {
  if (!ev || typeof ev.job_id !== "string" || !ev.job_id) return items;
  const at = items.findIndex((j) => j.ID === ev.job_id);
  if (ev.type === "job_created") {
    if (at >= 0) return items;
    const created: JobItem = {
      ID: ev.job_id,
      JobType: "unknown",
      Payload: "",
      Status: ev.status || "queued",
      Progress: typeof ev.progress === "number" ? ev.progress : 0,
      CurrentStep: ev.message || "",
      ProjectID: "",
    };
    return [created, ...items];
  }
  if (at < 0) return items;
  const next = items.slice();
  next[at] = applyJobEvent(items[at], ev);
  return next;
}

// The selected job of the details card follows the same rules as its list item.
export function mergeSelected(selected: JobItem | null, ev: JobEvent): JobItem | null {
  if (!selected || !ev || ev.job_id !== selected.ID || ev.type === "job_created") return selected;
  return applyJobEvent(selected, ev);
}

function payloadOf(payload: string): Record<string, unknown> | null {
  try {
    const parsed: unknown = JSON.parse(payload);
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) return parsed as Record<string, unknown>;
  } catch {
    // a payload that is not JSON has no fields
  }
  return null;
}

// The program that asked for the job when it was not the user in a view: the speech API marks the
// payloads of its jobs {"client": "API"}. The card shows it as a badge.
export function jobClient(item: Pick<JobItem, "Payload">): string | null {
  const client = payloadOf(item.Payload)?.client;
  return typeof client === "string" && client ? client : null;
}

// The payload's title, or the type. A title that starts with its client's name ("API: Hello")
// is shown without it, since the badge says it.
export function jobTitle(item: Pick<JobItem, "Payload" | "JobType">): string {
  const title = payloadOf(item.Payload)?.title;
  if (typeof title === "string" && title) {
    const client = jobClient(item);
    const prefix = client ? `${client}: ` : "";
    if (prefix && title.startsWith(prefix) && title.length > prefix.length) return title.slice(prefix.length);
    return title;
  }
  return item.JobType || "Job";
}

export function jobsInTab(items: JobItem[], status: string): JobItem[] {
  return items.filter((j) => j.Status === status);
}

export function pageCount(total: number, perPage = JOBS_PER_PAGE): number {
  return Math.max(1, Math.ceil(total / perPage));
}

export function pageOf<T>(items: T[], page: number, perPage = JOBS_PER_PAGE): T[] {
  const p = Math.min(Math.max(1, page), pageCount(items.length, perPage));
  return items.slice((p - 1) * perPage, p * perPage);
}

const GENERATION_TYPES = new Set(["qwen_generate", "qwen_design", "qwen_custom"]);

// The generated voices view shows the outcome of a finished generation job.
export function resultLink(item: JobItem): string | null {
  if (item.Status !== "completed" || !item.ProjectID || !GENERATION_TYPES.has(item.JobType)) return null;
  return `/projects/${encodeURIComponent(item.ProjectID)}/generated`;
}
