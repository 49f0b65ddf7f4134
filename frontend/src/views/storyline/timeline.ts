// The storyline editor's arithmetic: the edited model built from GetStoryline, where a dragged
// clip may land, how long the timeline is, pixel/second conversion, what playback starts when,
// and how the lane scrolls to follow the playhead.

export const RULER_HEIGHT = 32;
export const TRACK_HEIGHT = 72;
export const WAVE_HEIGHT = 40;
export const ZOOM_DEFAULT = 30;
export const ZOOM_MIN = 20;
export const ZOOM_MAX = 180;
export const ZOOM_STEP = 10;
export const MIN_LENGTH = 120;
export const TAIL_SECONDS = 10;
export const TICK_MS = 50;

export interface Clip {
  id: string;
  start: number;
  duration: number;
  title: string;
  audioId: string | null;
  generatedId: string | null;
}

export interface Track {
  id: string;
  name: string;
  muted: boolean;
  clips: Clip[];
}

// A storyline as listed and as opened: what the editor shows above its timeline.
export interface StorylineEntry {
  id: string;
  name: string;
}

export interface Span {
  start: number;
  duration: number;
}

function num(v: unknown, fallback: number): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

function idOrNull(v: unknown): string | null {
  return typeof v === "string" && v ? v : null;
}

export function clipFromData(c: Record<string, unknown>): Clip {
  return {
    id: String(c.id ?? ""),
    start: num(c.start, 0),
    duration: num(c.duration, 3),
    title: typeof c.title === "string" && c.title ? c.title : "Audio",
    audioId: idOrNull(c.audio_id),
    generatedId: idOrNull(c.generated_id),
  };
}

// Track names follow their place, so they are renumbered whenever a track goes away.
export function renumber(tracks: Track[]): Track[] {
  return tracks.map((t, i) => (t.name === `Track ${i + 1}` ? t : { ...t, name: `Track ${i + 1}` }));
}

// The mute flags are the stored ones: the editor stores every change (the export leaves muted
// tracks out).
export function tracksFromData(data: Record<string, unknown> | null): Track[] {
  const raw = Array.isArray(data?.tracks) ? (data!.tracks as Record<string, unknown>[]) : [];
  return renumber(
    raw.map((t) => ({
      id: String(t.id ?? ""),
      name: "",
      muted: t.muted === true,
      clips: Array.isArray(t.clips) ? (t.clips as Record<string, unknown>[]).map(clipFromData) : [],
    })),
  );
}

// Where a clip of `duration` seconds dropped at `candidate` lands among `others` (the other clips
// of the target lane): never before 0, and pushed past every clip it would overlap, taken in
// order of start, until it fits in front of the next one.
export function resolveStart(candidate: number, duration: number, others: Span[]): number {
  let start = Math.max(0, Number.isFinite(candidate) ? candidate : 0);
  const sorted = [...others].sort((a, b) => a.start - b.start);
  for (const o of sorted) {
    const end = o.start + o.duration;
    if (start + duration <= o.start) break;
    if (start < end) start = end;
  }
  return start;
}

export function lastEnd(tracks: Track[]): number {
  let end = 0;
  for (const t of tracks) for (const c of t.clips) end = Math.max(end, c.start + c.duration);
  return end;
}

export function timelineLength(tracks: Track[]): number {
  return Math.max(MIN_LENGTH, Math.ceil(lastEnd(tracks) + TAIL_SECONDS));
}

export function secondsAt(px: number, zoom: number, length: number): number {
  const t = px / zoom;
  if (!Number.isFinite(t)) return 0;
  return Math.min(length, Math.max(0, t));
}

export function clampZoom(zoom: number): number {
  const stepped = Math.round(zoom / ZOOM_STEP) * ZOOM_STEP;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, stepped));
}

export const zoomIn = (zoom: number) => clampZoom(zoom + ZOOM_STEP);
export const zoomOut = (zoom: number) => clampZoom(zoom - ZOOM_STEP);

// Moves a clip to `targetTrackId` at the first free start from `candidate`; returns the tracks
// unchanged when the clip or the lane does not exist.
export function moveClip(tracks: Track[], clipId: string, targetTrackId: string, candidate: number): Track[] {
  let clip: Clip | undefined;
  for (const t of tracks) clip ??= t.clips.find((c) => c.id === clipId);
  const target = tracks.find((t) => t.id === targetTrackId);
  if (!clip || !target) return tracks;
  const others = target.clips.filter((c) => c.id !== clipId);
  const start = resolveStart(candidate, clip.duration, others);
  const moved = { ...clip, start };
  return tracks.map((t) => {
    const without = t.clips.filter((c) => c.id !== clipId);
    if (t.id === targetTrackId) return { ...t, clips: [...without, moved] };
    return without.length === t.clips.length ? t : { ...t, clips: without };
  });
}

export interface ScheduledStart {
  clip: Clip;
  trackId: string;
  // seconds into the clip's media where it begins playing
  offset: number;
  // seconds from now until it begins
  delay: number;
}

// What playing from `playhead` starts: clips already over are skipped, a clip under the playhead
// starts part-way through, later clips start from their beginning after a delay. Muted lanes
// play nothing.
export function playbackSchedule(tracks: Track[], playhead: number): ScheduledStart[] {
  const out: ScheduledStart[] = [];
  for (const t of tracks) {
    if (t.muted) continue;
    for (const clip of t.clips) {
      const end = clip.start + clip.duration;
      if (end <= playhead) continue;
      if (clip.start <= playhead) out.push({ clip, trackId: t.id, offset: playhead - clip.start, delay: 0 });
      else out.push({ clip, trackId: t.id, offset: 0, delay: clip.start - playhead });
    }
  }
  return out;
}

// The next playhead position of a tick, and whether playback has reached the end.
export function advance(playhead: number, length: number, step = TICK_MS / 1000): { time: number; ended: boolean } {
  const time = Math.round((playhead + step) * 1000) / 1000;
  return time >= length ? { time: length, ended: true } : { time, ended: false };
}

// The lane's scroll position that keeps the playhead in view: near the right edge the playhead is
// centred; close to the left edge the view scrolls back to show it.
export function followScroll(playheadPx: number, scrollLeft: number, viewWidth: number): number {
  const x = playheadPx - scrollLeft;
  if (x > viewWidth - 100) return Math.max(0, playheadPx - viewWidth / 2);
  if (x < 50 && scrollLeft > 0) return Math.max(0, playheadPx - 50);
  return scrollLeft;
}

// Audio of clips that no longer sit on any track: its players can be stopped and released.
export function orphanedClipIds(before: Track[], after: Track[]): string[] {
  const kept = new Set(after.flatMap((t) => t.clips.map((c) => c.id)));
  return before.flatMap((t) => t.clips.map((c) => c.id)).filter((id) => !kept.has(id));
}

export function formatSeconds(t: number): string {
  return `${t.toFixed(2)}s`;
}
