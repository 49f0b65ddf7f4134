// Everything the editor changes about the open storyline goes through this reducer: the bridge
// calls and the DOM stay in the editor and its hooks, which hand in what they learned (the loaded
// data, the lane under the pointer). Being pure, each step can be checked without a page.

import { type StorylineEntry, type Track, ZOOM_DEFAULT, ZOOM_STEP, clampZoom, moveClip, renumber, tracksFromData } from "./timeline";

export interface TimelineState {
  storyline: StorylineEntry | null;
  tracks: Track[];
  zoom: number;
  // The clip being dragged, and whether it has moved: a click without a move saves nothing.
  drag: { clipId: string; moved: boolean } | null;
  // Rises once per drag that moved a clip; the editor saves every position when it does.
  drops: number;
}

export const initialTimeline: TimelineState = { storyline: null, tracks: [], zoom: ZOOM_DEFAULT, drag: null, drops: 0 };

type StorylineData = Record<string, unknown> | null;

export type TimelineAction =
  // a storyline chosen or just created, with what GetStoryline/CreateStoryline returned
  | { type: "opened"; storyline: StorylineEntry; data: StorylineData }
  // the open storyline read again from the back-end, after a change that could not be saved
  | { type: "reloaded"; storylineId: string; data: StorylineData }
  | { type: "closed" }
  | { type: "trackAdded"; track: Track }
  | { type: "trackDeleted"; trackId: string }
  | { type: "muteSet"; trackId: string; muted: boolean }
  | { type: "zoomed"; zoom: number }
  | { type: "zoomedBy"; steps: number }
  | { type: "dragStarted"; clipId: string }
  // `lane` is the index of the lane under the pointer (out of range: none), `px` where the
  // clip's left edge would be, in pixels from the start of the timeline
  | { type: "dragMoved"; lane: number; px: number }
  | { type: "dragEnded" };

const trackOf = (tracks: Track[], clipId: string) => tracks.find((t) => t.clips.some((c) => c.id === clipId));

export function timelineReducer(state: TimelineState, action: TimelineAction): TimelineState {
  switch (action.type) {
    case "opened":
      return { ...state, storyline: action.storyline, tracks: tracksFromData(action.data), drag: null };
    case "reloaded":
      if (state.storyline?.id !== action.storylineId) return state;
      return { ...state, tracks: tracksFromData(action.data), drag: null };
    case "closed":
      return { ...state, storyline: null, tracks: [], drag: null };
    case "trackAdded":
      return { ...state, tracks: renumber([...state.tracks, action.track]) };
    case "trackDeleted": {
      const tracks = state.tracks.filter((t) => t.id !== action.trackId);
      return tracks.length === state.tracks.length ? state : { ...state, tracks: renumber(tracks) };
    }
    case "muteSet": {
      const track = state.tracks.find((t) => t.id === action.trackId);
      if (!track || track.muted === action.muted) return state;
      return { ...state, tracks: state.tracks.map((t) => (t === track ? { ...t, muted: action.muted } : t)) };
    }
    case "zoomed":
    case "zoomedBy": {
      const zoom = clampZoom(action.type === "zoomed" ? action.zoom : state.zoom + action.steps * ZOOM_STEP);
      return zoom === state.zoom ? state : { ...state, zoom };
    }
    case "dragStarted":
      if (!trackOf(state.tracks, action.clipId)) return state;
      return { ...state, drag: { clipId: action.clipId, moved: false } };
    case "dragMoved": {
      const { drag, tracks } = state;
      if (!drag) return state;
      const target = action.lane >= 0 && action.lane < tracks.length ? tracks[action.lane] : trackOf(tracks, drag.clipId);
      if (!target) return state;
      const next = moveClip(tracks, drag.clipId, target.id, action.px / state.zoom);
      if (next === tracks) return state;
      return { ...state, tracks: next, drag: drag.moved ? drag : { ...drag, moved: true } };
    }
    case "dragEnded":
      if (!state.drag) return state;
      return { ...state, drag: null, drops: state.drag.moved ? state.drops + 1 : state.drops };
  }
}
