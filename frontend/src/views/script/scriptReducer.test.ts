import { describe, expect, it } from "vitest";
import type { JobEvent, ScriptData, ScriptLine } from "../../bridge";
import { type ScriptAction, type ScriptState, initialScriptState, lineStatus, reloadAfter, scriptReducer } from "./scriptReducer";

const line = (index: number, status: ScriptLine["status"], job_id: string | null = null): ScriptLine => ({
  index,
  speaker: index % 2 ? "Anna" : "Ben",
  text: `line ${index}`,
  start: null,
  end: null,
  status,
  job_id,
});

const script = (id: string, lines: ScriptLine[] | null = null): ScriptData => ({
  id,
  project_id: "p",
  name: id,
  format: "dialogue",
  storyline_id: null,
  line_count: lines?.length ?? 2,
  lines,
  speakers: ["Anna", "Ben"],
  voices: {},
  warnings: [],
});

// "morning" is the newest of the project's two scripts; its first line is spoken, job j2 speaks
// the second, and the third waits for its job to be queued.
const morning = script("morning", [line(1, "completed", "j1"), line(2, "queued", "j2"), line(3, "pending")]);
const evening = script("evening", [line(1, "completed", "k1"), line(2, "completed", "k2")]);
const listedOnly: ScriptState = { ...initialScriptState, scripts: [script("morning"), script("evening")], listed: true };
const open: ScriptState = scriptReducer({ ...listedOnly, opening: "morning" }, { type: "opened", script: morning });

const ev = (type: string, job_id: string, more: Partial<JobEvent> = {}): JobEvent => ({ type, job_id, ...more });

// What a state shows: the script being fetched, the open one, its lines as "index status" (with
// the progress of a running line), and the names in the picker.
const shown = (s: ScriptState) => ({
  opening: s.opening,
  open: s.active?.id ?? null,
  lines: (s.active?.lines ?? []).map((l) => {
    const status = lineStatus(s, l);
    return status === "running" ? `${l.index} running ${s.live.get(l.index)?.progress ?? 0}%` : `${l.index} ${status}`;
  }),
  picker: s.scripts.map((x) => x.id),
});

const run = (from: ScriptState, actions: ScriptAction[]) => actions.reduce(scriptReducer, from);

describe("script reducer", () => {
  it.each<{ name: string; from?: ScriptState; actions: ScriptAction[]; want: Partial<ReturnType<typeof shown>> }>([
    // which script opens
    {
      name: "the first list of a project asks for its newest script",
      from: initialScriptState,
      actions: [{ type: "listed", scripts: [script("morning"), script("evening")] }],
      want: { opening: "morning", open: null, picker: ["morning", "evening"] },
    },
    {
      name: "the newest script opens with its lines as stored",
      from: initialScriptState,
      actions: [{ type: "listed", scripts: [script("morning")] }, { type: "opened", script: morning }],
      want: { opening: null, open: "morning", lines: ["1 completed", "2 queued", "3 pending"] },
    },
    {
      name: "a project without scripts shows the form",
      from: initialScriptState,
      actions: [{ type: "listed", scripts: [] }],
      want: { opening: null, open: null, picker: [] },
    },
    {
      name: "a later list opens nothing: after a delete the form stays",
      from: listedOnly,
      actions: [{ type: "listed", scripts: [script("evening")] }],
      want: { opening: null, open: null, picker: ["evening"] },
    },
    {
      name: "a project whose list cannot be read shows the form",
      from: initialScriptState,
      actions: [{ type: "listFailed" }, { type: "listed", scripts: [script("morning")] }],
      want: { opening: null, open: null, picker: ["morning"] },
    },
    {
      name: "a list arriving with a script open keeps it open",
      actions: [{ type: "listed", scripts: [script("new"), script("morning"), script("evening")] }],
      want: { opening: null, open: "morning", picker: ["new", "morning", "evening"] },
    },
    {
      name: "a script chosen opens when its answer comes",
      actions: [{ type: "open", id: "evening" }, { type: "opened", script: evening }],
      want: { opening: null, open: "evening", lines: ["1 completed", "2 completed"] },
    },
    {
      name: "the answer for a script the user has since left is dropped",
      actions: [{ type: "open", id: "evening" }, { type: "closed" }, { type: "opened", script: evening }],
      want: { opening: null, open: null },
    },
    {
      name: "of two scripts chosen quickly, the second stays open whatever answers last",
      from: listedOnly,
      actions: [{ type: "open", id: "morning" }, { type: "open", id: "evening" }, { type: "opened", script: evening }, { type: "opened", script: morning }],
      want: { opening: null, open: "evening" },
    },
    {
      name: "a script that cannot be read leaves the form",
      from: { ...listedOnly, opening: "morning" },
      actions: [{ type: "openFailed", id: "morning" }],
      want: { opening: null, open: null },
    },
    {
      name: "choosing New script closes the open one",
      actions: [{ type: "closed" }],
      want: { open: null, lines: [], picker: ["morning", "evening"] },
    },
    {
      name: "a created script is open and first in the picker",
      from: listedOnly,
      actions: [{ type: "created", script: script("night", [line(1, "pending")]) }],
      want: { open: "night", lines: ["1 pending"], picker: ["night", "morning", "evening"] },
    },
    {
      name: "deleting the open script shows the form",
      actions: [{ type: "deleted", id: "morning" }],
      want: { open: null, lines: [], picker: ["evening"] },
    },
    {
      name: "deleting another script keeps the open one",
      actions: [{ type: "deleted", id: "evening" }],
      want: { open: "morning", picker: ["morning"] },
    },
    { name: "another project forgets everything", actions: [{ type: "entered" }], want: { opening: null, open: null, lines: [], picker: [] } },

    // the lines' states from their jobs' events
    {
      name: "a line follows its job from queued through its progress",
      actions: [
        { type: "jobEvent", event: ev("job_started", "j2", { status: "running", progress: 0 }) },
        { type: "jobEvent", event: ev("job_progress", "j2", { status: "running", progress: 57 }) },
        { type: "jobEvent", event: ev("job_log", "j2", { message: "chunk 2 of 3" }) },
      ],
      want: { lines: ["1 completed", "2 running 57%", "3 pending"] },
    },
    {
      name: "a completed job shows its line running at 100% until the reload says its take is placed",
      actions: [{ type: "jobEvent", event: ev("job_completed", "j2", { status: "completed", progress: 100 }) }],
      want: { lines: ["1 completed", "2 running 100%", "3 pending"] },
    },
    {
      name: "a failed or cancelled job fails its line",
      actions: [{ type: "jobEvent", event: ev("job_cancelled", "j2", { status: "cancelled" }) }],
      want: { lines: ["1 completed", "2 failed", "3 pending"] },
    },
    {
      name: "a reload shows what is stored and forgets what the events said",
      actions: [
        { type: "jobEvent", event: ev("job_completed", "j2", { progress: 100 }) },
        { type: "reloaded", script: script("morning", [line(1, "completed", "j1"), line(2, "completed", "j2"), line(3, "queued", "j3")]) },
      ],
      want: { lines: ["1 completed", "2 completed", "3 queued"] },
    },
    {
      name: "after a reload the events of a newly queued line's job are followed",
      actions: [
        { type: "reloaded", script: script("morning", [line(1, "completed", "j1"), line(2, "completed", "j2"), line(3, "queued", "j3")]) },
        { type: "jobEvent", event: ev("job_progress", "j3", { status: "running", progress: 20 }) },
      ],
      want: { lines: ["1 completed", "2 completed", "3 running 20%"] },
    },
    {
      name: "a reload of a script that is no longer open is dropped",
      actions: [{ type: "closed" }, { type: "reloaded", script: morning }],
      want: { open: null, lines: [] },
    },
  ])("$name", ({ from = open, actions, want }) => {
    expect(shown(run(from, actions))).toMatchObject(want);
  });

  // Nothing to change gives back the same object, so that React skips the render: progress
  // events of every job in the queue reach the view many times a second.
  it.each<{ name: string; action: ScriptAction }>([
    { name: "an event of a job of no line", action: { type: "jobEvent", event: ev("job_progress", "elsewhere", { status: "running", progress: 5 }) } },
    { name: "a progress note that changes no state", action: { type: "jobEvent", event: ev("job_progress", "j2", { message: "GPU released" }) } },
    { name: "a reload of another script", action: { type: "reloaded", script: evening } },
    { name: "an answer nobody asked for", action: { type: "opened", script: evening } },
    { name: "a failure of a script not being opened", action: { type: "openFailed", id: "evening" } },
  ])("leaves the state as it is for $name", ({ action }) => {
    expect(scriptReducer(open, action)).toBe(open);
  });
});

describe("reload after a job event", () => {
  const settled: ScriptState = scriptReducer({ ...listedOnly, opening: "evening" }, { type: "opened", script: evening });
  it.each<{ name: string; state: ScriptState; event: JobEvent; want: boolean }>([
    { name: "one of its jobs completed", state: open, event: ev("job_completed", "j2"), want: true },
    { name: "one of its jobs failed", state: open, event: ev("job_failed", "j2"), want: true },
    { name: "an unknown job ended while its lines are unfinished", state: open, event: ev("job_completed", "fast"), want: true },
    { name: "an unknown job ended when every line is settled", state: settled, event: ev("job_completed", "other"), want: false },
    { name: "one of its own jobs ended after its lines settled", state: settled, event: ev("job_cancelled", "k2"), want: true },
    { name: "one of its jobs made progress", state: open, event: ev("job_progress", "j2", { status: "running", progress: 50 }), want: false },
    { name: "no script is open", state: listedOnly, event: ev("job_completed", "j2"), want: false },
  ])("$name: $want", ({ state, event, want }) => {
    expect(reloadAfter(state, event)).toBe(want);
  });
});
