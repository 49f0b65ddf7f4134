import { describe, expect, it } from "vitest";
import {
  type Clip,
  type Track,
  advance,
  clampZoom,
  followScroll,
  moveClip,
  orphanedClipIds,
  playbackSchedule,
  resolveStart,
  secondsAt,
  timelineLength,
  tracksFromData,
  zoomIn,
  zoomOut,
} from "./timeline";

const clip = (id: string, start: number, duration: number): Clip => ({ id, start, duration, title: id, audioId: id, generatedId: null });
const track = (id: string, clips: Clip[], muted = false): Track => ({ id, name: id, muted, clips });

describe("overlap resolution", () => {
  const lane = [{ start: 4, duration: 6 }];
  const row = [
    { start: 12, duration: 3 },
    { start: 4, duration: 6 },
    { start: 10, duration: 2 },
    { start: 20, duration: 1 },
  ];
  it.each([
    { name: "overlapping the lane's clip is pushed to its end", at: 3, dur: 5, others: lane, want: 10 },
    { name: "after the lane's clip stays put", at: 12, dur: 5, others: lane, want: 12 },
    { name: "ending exactly where the next starts stays put", at: 0, dur: 4, others: lane, want: 0 },
    { name: "starting exactly at a clip's end stays put", at: 10, dur: 5, others: lane, want: 10 },
    { name: "negative goes to 0", at: -7, dur: 2, others: [], want: 0 },
    { name: "negative onto a clip at 0 goes after it", at: -1, dur: 2, others: [{ start: 0, duration: 1.5 }], want: 1.5 },
    { name: "clips in a row push it along until a gap fits", at: 5, dur: 3, others: row, want: 15 },
    { name: "a gap that is too small is skipped", at: 9, dur: 5, others: row, want: 15 },
    { name: "a gap that fits exactly is taken", at: 0, dur: 4, others: row, want: 0 },
    { name: "beyond every clip stays put", at: 30, dur: 3, others: row, want: 30 },
    { name: "a not-a-number start goes to 0", at: Number.NaN, dur: 1, others: [], want: 0 },
  ])("$name", ({ at, dur, others, want }) => {
    expect(resolveStart(at, dur, others)).toBe(want);
  });

  it("moves a clip to another lane and resolves against that lane only", () => {
    const tracks = [track("t1", [clip("a", 0, 5)]), track("t2", [clip("b", 4, 6)])];
    const out = moveClip(tracks, "a", "t2", 3);
    expect(out[0].clips).toEqual([]);
    expect(out[1].clips.map((c) => [c.id, c.start])).toEqual([
      ["b", 4],
      ["a", 10],
    ]);
    // the dragged clip is not an obstacle to itself
    expect(moveClip(tracks, "a", "t1", 2)[0].clips[0].start).toBe(2);
    expect(moveClip(tracks, "nope", "t1", 2)).toBe(tracks);
    expect(moveClip(tracks, "a", "nope", 2)).toBe(tracks);
  });
});

describe("timeline length, zoom and pixels", () => {
  it.each([
    { clips: [], want: 120 },
    { clips: [clip("a", 100, 5)], want: 120 },
    { clips: [clip("a", 100, 10)], want: 120 },
    { clips: [clip("a", 100, 10.2)], want: 121 },
    { clips: [clip("a", 200, 3), clip("b", 0, 1)], want: 213 },
  ])("length with $clips.length clips is $want", ({ clips, want }) => {
    expect(timelineLength([track("t", clips)])).toBe(want);
  });

  it("takes the last end over every track", () => {
    expect(timelineLength([track("t1", [clip("a", 150, 1)]), track("t2", [clip("b", 10, 2)])])).toBe(161);
  });

  it.each([
    [300, 30, 120, 10],
    [-40, 30, 120, 0],
    [99999, 30, 120, 120],
    [45, 20, 120, 2.25],
    [0, 180, 120, 0],
  ])("%d px at %d px/s within %d s is %d s", (px, zoom, length, want) => {
    expect(secondsAt(px, zoom, length)).toBe(want);
  });

  it.each([
    [30, 40, 20],
    [170, 180, 160],
    [180, 180, 170],
    [20, 30, 20],
  ])("zoom %d steps up to %d and down to %d", (z, up, down) => {
    expect(zoomIn(z)).toBe(up);
    expect(zoomOut(z)).toBe(down);
  });

  it.each([
    [5, 20],
    [500, 180],
    [34, 30],
    [36, 40],
  ])("zoom %d is clamped to %d", (z, want) => {
    expect(clampZoom(z)).toBe(want);
  });
});

describe("playback", () => {
  const tracks = [
    track("t1", [clip("early", 0, 2), clip("under", 1, 4), clip("late", 6, 1)]),
    track("t2", [clip("muted", 3, 2)], true),
    track("t3", [clip("edge", 3, 1)]),
  ];

  it.each([
    {
      playhead: 0,
      want: [
        ["early", 0, 0],
        ["under", 0, 1],
        ["late", 0, 6],
        ["edge", 0, 3],
      ],
    },
    {
      playhead: 2,
      want: [
        ["under", 1, 0],
        ["late", 0, 4],
        ["edge", 0, 1],
      ],
    },
    {
      playhead: 3,
      want: [
        ["under", 2, 0],
        ["late", 0, 3],
        ["edge", 0, 0],
      ],
    },
    {
      playhead: 4,
      want: [
        ["under", 3, 0],
        ["late", 0, 2],
      ],
    },
    { playhead: 5, want: [["late", 0, 1]] },
    { playhead: 7, want: [] },
  ])("from $playhead s", ({ playhead, want }) => {
    expect(playbackSchedule(tracks, playhead).map((s) => [s.clip.id, s.offset, s.delay])).toEqual(want);
  });

  it("advances by a tick and stops at the end", () => {
    expect(advance(0, 120)).toEqual({ time: 0.05, ended: false });
    // no drift after many ticks
    let t = 0;
    for (let i = 0; i < 2000; i++) t = advance(t, 1000).time;
    expect(t).toBe(100);
    expect(advance(119.97, 120)).toEqual({ time: 120, ended: true });
  });

  it.each([
    { name: "in view", px: 300, scroll: 0, width: 800, want: 0 },
    { name: "near the right edge centres", px: 720, scroll: 0, width: 800, want: 320 },
    { name: "near the left edge scrolls back", px: 1030, scroll: 1000, width: 800, want: 980 },
    { name: "rewound to 0 scrolls to the start", px: 0, scroll: 1000, width: 800, want: 0 },
    { name: "at the start with no scroll stays", px: 10, scroll: 0, width: 800, want: 0 },
  ])("scroll follows the playhead: $name", ({ px, scroll, width, want }) => {
    expect(followScroll(px, scroll, width)).toBe(want);
  });

  it("lists the clips whose audio a deleted track releases", () => {
    const after = [tracks[0], tracks[2]];
    expect(orphanedClipIds(tracks, after)).toEqual(["muted"]);
  });
});

describe("storyline data", () => {
  it("builds tracks with defaults, numbered names and the stored mute flags", () => {
    const data = {
      id: "s",
      tracks: [
        { id: "t1", muted: false, position: 0, clips: [{ id: "c1", audio_id: "a1", generated_id: null, title: "", start: 1.5 }] },
        { id: "t2", muted: true, position: 1, clips: null },
      ],
    };
    const tracks = tracksFromData(data);
    expect(tracks).toEqual([
      { id: "t1", name: "Track 1", muted: false, clips: [{ id: "c1", start: 1.5, duration: 3, title: "Audio", audioId: "a1", generatedId: null }] },
      { id: "t2", name: "Track 2", muted: true, clips: [] },
    ]);
    expect(tracksFromData({ id: "s", tracks: null })).toEqual([]);
    expect(tracksFromData(null)).toEqual([]);
  });
});
