import { describe, expect, it } from "vitest";
import type { Clip, Track } from "./timeline";
import { type TimelineAction, type TimelineState, initialTimeline, timelineReducer } from "./timelineReducer";

const clip = (id: string, start: number, duration: number): Clip => ({ id, start, duration, title: id, audioId: id, generatedId: null });
const track = (id: string, clips: Clip[], muted = false): Track => ({ id, name: id, muted, clips });

// Two lanes as the browser tests seed them: a 5 s clip at 0 on the first, a 6 s clip from 4 to
// 10 s on the second; the names are wrong on purpose, so that renumbering shows.
const scene: TimelineState = {
  ...initialTimeline,
  storyline: { id: "s1", name: "Scene one" },
  tracks: [track("t1", [clip("a", 0, 5)]), track("t2", [clip("b", 4, 6)])],
};

const data = (tracks: { id: string; muted?: boolean; clips?: { id: string; start: number; duration: number }[] | null }[]) => ({
  id: "s1",
  tracks: tracks.map((t) => ({ ...t, clips: t.clips?.map((c) => ({ ...c, audio_id: c.id })) ?? null })),
});

// What a state shows, in a line per lane: the name, a mute mark, and each clip as id@start.
const lanes = (s: TimelineState) => s.tracks.map((t) => `${t.name}${t.muted ? " muted" : ""}: ${t.clips.map((c) => `${c.id}@${c.start}`).join(" ")}`.trim());

const run = (from: TimelineState, actions: TimelineAction[]) => actions.reduce(timelineReducer, from);

describe("timeline reducer", () => {
  it.each<{ name: string; from?: TimelineState; actions: TimelineAction[]; want: string[]; drops?: number; drag?: TimelineState["drag"]; zoom?: number }>([
    // opening and reloading
    {
      name: "an opened storyline is numbered and shows the stored mute flags",
      from: { ...scene, tracks: [track("t1", [], true)] },
      actions: [{ type: "opened", storyline: { id: "s1", name: "Scene one" }, data: data([{ id: "t1", clips: [{ id: "a", start: 0, duration: 5 }] }, { id: "t2", muted: true, clips: null }]) }],
      want: ["Track 1: a@0", "Track 2 muted:"],
    },
    {
      name: "a reload of the open storyline shows what the back-end holds",
      from: { ...scene, tracks: [track("t1", [clip("a", 20, 5)], true)] },
      actions: [{ type: "reloaded", storylineId: "s1", data: data([{ id: "t1", clips: [{ id: "a", start: 0, duration: 5 }] }]) }],
      want: ["Track 1: a@0"],
    },
    {
      name: "a reload that arrives after another storyline was opened is dropped",
      actions: [{ type: "reloaded", storylineId: "other", data: data([]) }],
      want: ["t1: a@0", "t2: b@4"],
    },
    { name: "closing empties the timeline", actions: [{ type: "closed" }], want: [] },

    // tracks
    {
      name: "an added track comes last and is numbered after the others",
      actions: [{ type: "trackAdded", track: track("", [clip("c", 0, 2)]) }],
      want: ["Track 1: a@0", "Track 2: b@4", "Track 3: c@0"],
    },
    { name: "the tracks after a deleted one are numbered again", actions: [{ type: "trackDeleted", trackId: "t1" }], want: ["Track 1: b@4"] },
    {
      name: "muting touches only its track",
      actions: [{ type: "muteSet", trackId: "t2", muted: true }],
      want: ["t1: a@0", "t2 muted: b@4"],
    },
    {
      name: "unmuting undoes it",
      actions: [
        { type: "muteSet", trackId: "t2", muted: true },
        { type: "muteSet", trackId: "t2", muted: false },
      ],
      want: ["t1: a@0", "t2: b@4"],
    },

    // dragging a clip: the lane under the pointer, pushed past what it would overlap
    {
      name: "dropped at 3 s onto a lane taken from 4 to 10 s lands at 10 s",
      actions: [{ type: "dragStarted", clipId: "a" }, { type: "dragMoved", lane: 1, px: 90 }, { type: "dragEnded" }],
      want: ["t1:", "t2: b@4 a@10"],
      drops: 1,
    },
    {
      name: "dropped at 12 s onto that lane stays at 12 s",
      actions: [{ type: "dragStarted", clipId: "a" }, { type: "dragMoved", lane: 1, px: 360 }, { type: "dragEnded" }],
      want: ["t1:", "t2: b@4 a@12"],
      drops: 1,
    },
    {
      name: "dragged before the start it starts at 0",
      actions: [{ type: "dragStarted", clipId: "b" }, { type: "dragMoved", lane: 1, px: -120 }],
      want: ["t1: a@0", "t2: b@0"],
      drag: { clipId: "b", moved: true },
    },
    {
      name: "pixels are turned into seconds by the current zoom",
      actions: [{ type: "zoomed", zoom: 60 }, { type: "dragStarted", clipId: "b" }, { type: "dragMoved", lane: 1, px: 720 }],
      want: ["t1: a@0", "t2: b@12"],
      zoom: 60,
    },
    {
      name: "with the pointer above or below every lane the clip stays on its own",
      actions: [{ type: "dragStarted", clipId: "a" }, { type: "dragMoved", lane: 2, px: 60 }, { type: "dragMoved", lane: -1, px: 30 }],
      want: ["t1: a@1", "t2: b@4"],
    },
    {
      name: "a later move onto another lane takes the clip along, the last move wins",
      actions: [{ type: "dragStarted", clipId: "a" }, { type: "dragMoved", lane: 1, px: 90 }, { type: "dragMoved", lane: 0, px: 60 }, { type: "dragEnded" }],
      want: ["t1: a@2", "t2: b@4"],
      drops: 1,
    },
    {
      name: "a click on a clip without a move asks for no save",
      actions: [{ type: "dragStarted", clipId: "a" }, { type: "dragEnded" }],
      want: ["t1: a@0", "t2: b@4"],
      drops: 0,
      drag: null,
    },
    {
      name: "a clip that is not on the timeline cannot be dragged",
      actions: [{ type: "dragStarted", clipId: "gone" }, { type: "dragMoved", lane: 1, px: 90 }, { type: "dragEnded" }],
      want: ["t1: a@0", "t2: b@4"],
      drops: 0,
    },
    {
      name: "a clip whose track was deleted during the drag stays gone",
      actions: [{ type: "dragStarted", clipId: "a" }, { type: "trackDeleted", trackId: "t1" }, { type: "dragMoved", lane: 0, px: 90 }],
      want: ["Track 1: b@4"],
      drag: { clipId: "a", moved: false },
    },
    {
      name: "opening a storyline ends a drag",
      actions: [{ type: "dragStarted", clipId: "a" }, { type: "opened", storyline: { id: "s2", name: "" }, data: data([]) }, { type: "dragMoved", lane: 0, px: 90 }],
      want: [],
      drag: null,
    },

    // zoom, in steps of 10 between 20 and 180
    { name: "zoom is clamped up to 20", actions: [{ type: "zoomed", zoom: 5 }], want: ["t1: a@0", "t2: b@4"], zoom: 20 },
    { name: "zoom is clamped down to 180", actions: [{ type: "zoomed", zoom: 500 }], want: ["t1: a@0", "t2: b@4"], zoom: 180 },
    { name: "zoom goes to the nearest step", actions: [{ type: "zoomed", zoom: 36 }], want: ["t1: a@0", "t2: b@4"], zoom: 40 },
    {
      name: "zoom steps in and out and stops at the ends",
      actions: [{ type: "zoomedBy", steps: 1 }, { type: "zoomedBy", steps: -1 }, { type: "zoomedBy", steps: -1 }, { type: "zoomedBy", steps: -1 }],
      want: ["t1: a@0", "t2: b@4"],
      zoom: 20,
    },
  ])("$name", ({ from = scene, actions, want, drops, drag, zoom }) => {
    const out = run(from, actions);
    expect(lanes(out)).toEqual(want);
    if (drops !== undefined) expect(out.drops).toBe(drops);
    if (drag !== undefined) expect(out.drag).toEqual(drag);
    if (zoom !== undefined) expect(out.zoom).toBe(zoom);
  });

  // Nothing to change gives back the same object, so that React skips the render: pointer moves
  // come many times a second, and a stray one must not redraw the timeline.
  it.each<{ name: string; action: TimelineAction }>([
    { name: "a move without a drag", action: { type: "dragMoved", lane: 1, px: 90 } },
    { name: "the end of no drag", action: { type: "dragEnded" } },
    { name: "muting a track as it already is", action: { type: "muteSet", trackId: "t1", muted: false } },
    { name: "muting a track that is gone", action: { type: "muteSet", trackId: "gone", muted: true } },
    { name: "deleting a track that is gone", action: { type: "trackDeleted", trackId: "gone" } },
    { name: "zooming to the current zoom", action: { type: "zoomed", zoom: 30 } },
    { name: "a reload of another storyline", action: { type: "reloaded", storylineId: "other", data: data([]) } },
  ])("leaves the state as it is for $name", ({ action }) => {
    expect(timelineReducer(scene, action)).toBe(scene);
  });

  it("names the storyline it opens and keeps the zoom across storylines", () => {
    const out = run({ ...scene, zoom: 90 }, [{ type: "closed" }, { type: "opened", storyline: { id: "s2", name: "Radio play" }, data: data([{ id: "t9" }]) }]);
    expect(out.storyline).toEqual({ id: "s2", name: "Radio play" });
    expect(out.zoom).toBe(90);
    expect(lanes(out)).toEqual(["Track 1:"]);
  });
});
