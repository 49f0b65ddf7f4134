// Everything the script view changes about what it shows goes through this reducer: the
// project's scripts, the one that is open, and what the job events say of its lines. The bridge
// calls stay in the view and its hooks, which hand in what they got back. Being pure, each step
// can be checked without a page.

import type { JobEvent, ScriptData, ScriptLine } from "../../bridge";
import { type LineLive, liveFromEvent } from "./lines";

export interface ScriptState {
  // The project's scripts, newest first, without their lines.
  scripts: ScriptData[];
  // Whether the list has arrived since the project was entered.
  listed: boolean;
  // The script asked for whose answer has not come: only that answer is shown, so a slow answer
  // for a script the user has since left does not replace the one chosen after it.
  opening: string | null;
  // The open script with its lines; none shows the form for a new one.
  active: ScriptData | null;
  // The open script's line index by job id.
  jobs: ReadonlyMap<string, number>;
  // What job events said of its lines since it was loaded, by line index.
  live: ReadonlyMap<number, LineLive>;
}

export const initialScriptState: ScriptState = { scripts: [], listed: false, opening: null, active: null, jobs: new Map(), live: new Map() };

export type ScriptAction =
  // another project: nothing of the last one stays
  | { type: "entered" }
  // what ListScripts returned; the first list of a project opens its newest script
  | { type: "listed"; scripts: ScriptData[] }
  // ListScripts failed: the list stays as it was, and nothing opens by itself
  | { type: "listFailed" }
  // a script chosen, before GetScript answers
  | { type: "open"; id: string }
  | { type: "opened"; script: ScriptData }
  | { type: "openFailed"; id: string }
  // the open script read again (its jobs moved on)
  | { type: "reloaded"; script: ScriptData }
  // "New script" chosen: the form instead of a script
  | { type: "closed" }
  | { type: "created"; script: ScriptData }
  | { type: "deleted"; id: string }
  | { type: "jobEvent"; event: JobEvent };

const noLive: ReadonlyMap<number, LineLive> = new Map();

function jobsOf(script: ScriptData): Map<string, number> {
  const jobs = new Map<string, number>();
  for (const l of script.lines ?? []) if (l.job_id) jobs.set(l.job_id, l.index);
  return jobs;
}

function show(state: ScriptState, script: ScriptData | null): ScriptState {
  return { ...state, active: script, jobs: script ? jobsOf(script) : new Map(), live: noLive };
}

export function scriptReducer(state: ScriptState, action: ScriptAction): ScriptState {
  switch (action.type) {
    case "entered":
      return initialScriptState;
    case "listed": {
      const first = !state.listed && state.active === null && state.opening === null;
      const opening = first && action.scripts.length > 0 ? action.scripts[0].id : state.opening;
      return { ...state, scripts: action.scripts, listed: true, opening };
    }
    case "listFailed":
      return state.listed ? state : { ...state, listed: true };
    case "open":
      return { ...state, opening: action.id };
    case "opened":
      if (state.opening !== action.script.id) return state;
      return { ...show(state, action.script), opening: null };
    case "openFailed":
      return state.opening === action.id ? { ...state, opening: null } : state;
    case "reloaded":
      if (state.active?.id !== action.script.id) return state;
      return show(state, action.script);
    case "closed":
      return { ...show(state, null), opening: null };
    case "created":
      return {
        ...show(state, action.script),
        opening: null,
        scripts: [{ ...action.script, lines: null }, ...state.scripts.filter((s) => s.id !== action.script.id)],
      };
    case "deleted": {
      const scripts = state.scripts.filter((s) => s.id !== action.id);
      const next = { ...state, scripts, opening: state.opening === action.id ? null : state.opening };
      return state.active?.id === action.id ? show(next, null) : next;
    }
    case "jobEvent": {
      const index = state.jobs.get(action.event.job_id);
      if (index === undefined) return state;
      const next = liveFromEvent(action.event, state.live.get(index));
      if (!next) return state;
      const live = new Map(state.live);
      live.set(index, next);
      return { ...state, live };
    }
  }
}

// A line's state as shown: what its job said last, else what the loaded script says.
export const lineStatus = (state: ScriptState, line: ScriptLine) => state.live.get(line.index)?.status ?? line.status;

// Whether the open script has lines whose jobs are still to end, as last loaded.
export const hasUnfinished = (state: ScriptState) => (state.active?.lines ?? []).some((l) => l.status === "queued" || l.status === "running");

const ends = new Set(["job_completed", "job_failed", "job_cancelled"]);

// Whether a job event calls for the open script to be read again: one of its jobs ended (its take
// is placed, or its error stored), or any job ended while its lines are unfinished, since with a
// fast service a job can end before the view has learned that it is one of this script's.
export function reloadAfter(state: ScriptState, event: JobEvent): boolean {
  if (!state.active || !ends.has(event.type)) return false;
  return state.jobs.has(event.job_id) || hasUnfinished(state);
}
