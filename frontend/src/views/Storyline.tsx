import { Download, FolderOpen, Pause, Play, Plus, SkipBack, SkipForward, Trash2, Volume2, VolumeX } from "lucide-react";
import { memo, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type PointerEvent as ReactPointerEvent } from "react";
import { useParams } from "react-router";
import {
  AddStorylineClip,
  CreateStoryline,
  CreateStorylineTrack,
  DeleteStorylineTrack,
  ExportStoryline,
  GetStoryline,
  ListStorylines,
  UpdateStorylineClipTrackAndPosition,
} from "../bridge";
import { Pager } from "../components/Pager";
import { ReferencePicker } from "../components/ReferencePicker";
import { Button } from "../components/ui/button";
import { Card, CardContent, CardTitle } from "../components/ui/card";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../components/ui/dialog";
import { IconButton } from "../components/ui/icon-button";
import { Input } from "../components/ui/input";
import { Slider } from "../components/ui/slider";
import { toast } from "../components/ui/toaster";
import type { ReferenceItem } from "../lib/generated";
import { clipMediaUrl, drawPeaks, loadPeaks, readDuration } from "../lib/media";
import { pageCount, pageSlice } from "../lib/pager";
import {
  type Clip,
  type Track,
  RULER_HEIGHT,
  TICK_MS,
  TRACK_HEIGHT,
  WAVE_HEIGHT,
  ZOOM_DEFAULT,
  ZOOM_MAX,
  ZOOM_MIN,
  ZOOM_STEP,
  advance,
  clampZoom,
  clipFromData,
  followScroll,
  formatSeconds,
  moveClip,
  orphanedClipIds,
  playbackSchedule,
  renumber,
  secondsAt,
  timelineLength,
  tracksFromData,
  zoomIn,
  zoomOut,
} from "../lib/timeline";
import { settleInBatches } from "../lib/batches";

interface StorylineEntry {
  id: string;
  name: string;
}

const STORYLINES_PER_PAGE = 4;
const HEADER_WIDTH = 168;

// ---- playback: one preloaded audio element per clip ----

class Players {
  private byClip = new Map<string, { url: string; audio: HTMLAudioElement }>();
  private timers: ReturnType<typeof setTimeout>[] = [];

  // Keeps an element per clip with media, made when first seen so that playback starts at once.
  sync(tracks: Track[]) {
    for (const t of tracks) {
      for (const c of t.clips) {
        const url = clipMediaUrl(c);
        if (!url) continue;
        const have = this.byClip.get(c.id);
        if (have?.url === url) continue;
        if (have) this.release([c.id]);
        const audio = new Audio();
        audio.preload = "auto";
        audio.src = url;
        this.byClip.set(c.id, { url, audio });
      }
    }
  }

  release(clipIds: string[]) {
    for (const id of clipIds) {
      const p = this.byClip.get(id);
      if (!p) continue;
      p.audio.pause();
      p.audio.removeAttribute("src");
      p.audio.load();
      this.byClip.delete(id);
    }
  }

  releaseAll() {
    this.stop();
    this.release([...this.byClip.keys()]);
  }

  stop() {
    for (const t of this.timers) clearTimeout(t);
    this.timers = [];
    for (const p of this.byClip.values()) p.audio.pause();
  }

  play(tracks: Track[], playhead: number) {
    this.stop();
    for (const s of playbackSchedule(tracks, playhead)) {
      const p = this.byClip.get(s.clip.id);
      if (!p) continue;
      const start = () => {
        p.audio.currentTime = s.offset;
        p.audio.play().catch((e) => console.error("play clip:", e));
      };
      if (s.delay <= 0) start();
      else this.timers.push(setTimeout(start, s.delay * 1000));
    }
  }

  // How many clips are sounding: the browser tests read it to see what playback started.
  sounding(): string[] {
    return [...this.byClip.entries()].filter(([, p]) => !p.audio.paused).map(([id]) => id);
  }
}

// ---- the playhead: a small store, so that a tick re-renders the playhead and the time only ----

function createClock() {
  let time = 0;
  const listeners = new Set<() => void>();
  return {
    get: () => time,
    set(t: number) {
      if (t === time) return;
      time = t;
      listeners.forEach((l) => l());
    },
    subscribe(l: () => void) {
      listeners.add(l);
      return () => void listeners.delete(l);
    },
  };
}
type Clock = ReturnType<typeof createClock>;

const usePlayhead = (clock: Clock) => useSyncExternalStore(clock.subscribe, clock.get);

function TimeReadout({ clock, length }: { clock: Clock; length: number }) {
  const t = usePlayhead(clock);
  return (
    <div className="font-mono text-sm" data-testid="time">
      {formatSeconds(t)} / {length}s
    </div>
  );
}

function Playhead({
  clock,
  zoom,
  length,
  onPointerDown,
  onPointerMove,
  onPointerUp,
}: {
  clock: Clock;
  zoom: number;
  length: number;
  onPointerDown: (e: ReactPointerEvent<HTMLDivElement>) => void;
  onPointerMove: (e: ReactPointerEvent<HTMLDivElement>) => void;
  onPointerUp: () => void;
}) {
  const t = usePlayhead(clock);
  return (
    <div data-testid="playhead" className="pointer-events-none absolute bottom-0 top-0 z-20 w-px bg-red-500" style={{ transform: `translateX(${t * zoom}px)`, willChange: "transform" }}>
      <div
        role="slider"
        aria-label="Playhead"
        aria-valuemin={0}
        aria-valuemax={length}
        aria-valuenow={t}
        tabIndex={-1}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        className="pointer-events-auto absolute -left-1.5 top-0 h-3 w-3 cursor-ew-resize rounded-sm bg-red-500"
      />
    </div>
  );
}

// ---- timeline parts ----

const Waveform = memo(function Waveform({ url, seconds, width, muted }: { url: string | null; seconds: number; width: number; muted: boolean }) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    let live = true;
    const canvas = ref.current;
    if (!canvas || !url) return;
    // Wide clips at high zoom are drawn at a capped resolution and stretched.
    canvas.width = Math.max(1, Math.min(4096, Math.round(width)));
    canvas.height = WAVE_HEIGHT;
    loadPeaks(url).then((peaks) => {
      if (live && peaks) drawPeaks(canvas, peaks, seconds, muted ? "#64748b" : "#8fa9dd");
    });
    return () => {
      live = false;
    };
  }, [url, seconds, width, muted]);
  return <canvas ref={ref} className="block w-full" style={{ height: WAVE_HEIGHT }} aria-hidden />;
});

const ClipBox = memo(function ClipBox({
  clip,
  zoom,
  muted,
  dragging,
  onPointerDown,
}: {
  clip: Clip;
  zoom: number;
  muted: boolean;
  dragging: boolean;
  onPointerDown: (e: ReactPointerEvent<HTMLDivElement>, clip: Clip) => void;
}) {
  const width = clip.duration * zoom;
  return (
    <div
      data-testid="clip"
      data-clip-id={clip.id}
      aria-label={clip.title}
      title={clip.title}
      onPointerDown={(e) => onPointerDown(e, clip)}
      className={`absolute top-1 cursor-grab touch-none select-none overflow-hidden rounded-md border ${
        dragging ? "z-10 cursor-grabbing border-accent bg-slate-700/90 shadow-lg" : "border-slate-600 bg-slate-800/90"
      } ${muted ? "opacity-60" : ""}`}
      style={{ left: clip.start * zoom, width, height: TRACK_HEIGHT - 8, willChange: dragging ? "left" : undefined }}
    >
      <Waveform url={clipMediaUrl(clip)} seconds={clip.duration} width={width} muted={muted} />
      <div className="truncate px-1.5 text-[11px] leading-5 text-slate-200">{clip.title}</div>
    </div>
  );
});

const Lane = memo(function Lane({
  track,
  zoom,
  draggingId,
  onClipPointerDown,
}: {
  track: Track;
  zoom: number;
  draggingId: string | null;
  onClipPointerDown: (e: ReactPointerEvent<HTMLDivElement>, clip: Clip) => void;
}) {
  return (
    <div
      data-testid="lane"
      data-track-id={track.id}
      className="relative border-b border-slate-800"
      style={{
        height: TRACK_HEIGHT,
        backgroundImage: "linear-gradient(to right, rgba(148,163,184,0.12) 1px, transparent 1px)",
        backgroundSize: `${zoom}px 100%`,
      }}
    >
      {track.clips.map((c) => (
        <ClipBox key={c.id} clip={c} zoom={zoom} muted={track.muted} dragging={c.id === draggingId} onPointerDown={onClipPointerDown} />
      ))}
    </div>
  );
});

const Ruler = memo(function Ruler({ length, zoom, onSeek }: { length: number; zoom: number; onSeek: (px: number) => void }) {
  const ticks = useMemo(() => Array.from({ length: length + 1 }, (_, s) => s), [length]);
  return (
    <div
      data-testid="ruler"
      className="relative cursor-pointer border-b border-slate-700 bg-slate-900/60"
      style={{ height: RULER_HEIGHT }}
      onPointerDown={(e) => onSeek(e.clientX - e.currentTarget.getBoundingClientRect().left)}
    >
      {ticks.map((s) => (
        <div key={s} className="absolute bottom-0 h-2 border-l border-slate-500" style={{ left: s * zoom }}>
          {(zoom >= 40 || s % 2 === 0) && <span className="absolute -top-4 left-1 text-[10px] text-slate-400">{s}s</span>}
        </div>
      ))}
    </div>
  );
});

// A row of the header column; it re-renders only when its own name or mute flag changes, not on
// every playhead tick or clip move.
const TrackHeader = memo(function TrackHeader({
  id,
  name,
  muted,
  onToggleMute,
  onDelete,
}: {
  id: string;
  name: string;
  muted: boolean;
  onToggleMute: (id: string) => void;
  onDelete: (id: string) => void;
}) {
  return (
    <div data-testid="track-header" className="flex items-center justify-between gap-1 border-b border-slate-800 px-2" style={{ height: TRACK_HEIGHT }}>
      <span className="truncate text-sm">{name}</span>
      <div className="flex">
        <IconButton label={muted ? `Unmute ${name}` : `Mute ${name}`} aria-pressed={muted} onClick={() => onToggleMute(id)}>
          {muted ? <VolumeX className="h-4 w-4 text-amber-400" /> : <Volume2 className="h-4 w-4" />}
        </IconButton>
        <IconButton label={`Delete ${name}`} onClick={() => onDelete(id)}>
          <Trash2 className="h-4 w-4" />
        </IconButton>
      </div>
    </div>
  );
});

// ---- dialogs ----

function NewStorylineDialog({ open, onOpenChange, onCreate }: { open: boolean; onOpenChange: (v: boolean) => void; onCreate: (name: string) => void }) {
  const [name, setName] = useState("");
  const submit = () => {
    if (!name.trim()) return;
    onCreate(name.trim());
    setName("");
    onOpenChange(false);
  };
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="max-w-md">
        <DialogHeader>
          <DialogTitle>New Storyline</DialogTitle>
          <DialogDescription>Enter a name for your new storyline project.</DialogDescription>
        </DialogHeader>
        <Input autoFocus placeholder="Storyline name" aria-label="Storyline name" value={name} onChange={(e) => setName(e.target.value)} onKeyDown={(e) => e.key === "Enter" && submit()} />
        <DialogFooter>
          <Button variant="outline" onClick={() => onOpenChange(false)}>
            Cancel
          </Button>
          <Button onClick={submit}>Create</Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function SelectStorylineDialog({
  open,
  onOpenChange,
  storylines,
  activeId,
  onChoose,
}: {
  open: boolean;
  onOpenChange: (v: boolean) => void;
  storylines: StorylineEntry[];
  activeId: string | null;
  onChoose: (s: StorylineEntry) => void;
}) {
  const [page, setPage] = useState(1);
  const pages = pageCount(storylines.length, STORYLINES_PER_PAGE);
  const current = Math.min(page, pages);
  return (
    <Dialog open={open} onOpenChange={(v) => (onOpenChange(v), v && setPage(1))}>
      <DialogContent className="max-w-md">
        <DialogHeader>
          <DialogTitle>Select Storyline</DialogTitle>
          <DialogDescription>Choose the storyline to edit.</DialogDescription>
        </DialogHeader>
        {storylines.length === 0 ? (
          <p className="text-sm text-slate-400">No storylines yet</p>
        ) : (
          <ul className="flex flex-col gap-2">
            {pageSlice(storylines, current, STORYLINES_PER_PAGE).map((s) => (
              <li key={s.id}>
                <Button variant={s.id === activeId ? "secondary" : "outline"} className="w-full justify-between" aria-current={s.id === activeId ? "true" : undefined} onClick={() => onChoose(s)}>
                  <span className="truncate">{s.name || "Untitled Storyline"}</span>
                  {s.id === activeId && <span className="text-xs text-accent">Active</span>}
                </Button>
              </li>
            ))}
          </ul>
        )}
        <Pager page={current} pages={pages} onPage={setPage} />
      </DialogContent>
    </Dialog>
  );
}

// ---- the editor ----

interface Drag {
  clipId: string;
  fromTrackId: string;
  offsetPx: number;
  moved: boolean;
}

export default function StorylineEditor() {
  const { id: projectId = "" } = useParams();
  const [storylines, setStorylines] = useState<StorylineEntry[]>([]);
  const [active, setActive] = useState<StorylineEntry | null>(null);
  const [tracks, setTracks] = useState<Track[]>([]);
  const [zoom, setZoom] = useState(ZOOM_DEFAULT);
  const clock = useRef(createClock()).current;
  const [playing, setPlaying] = useState(false);
  const [dialog, setDialog] = useState<"select" | "new" | "pick" | null>(null);
  const [busy, setBusy] = useState<"add" | "export" | null>(null);
  const [draggingId, setDraggingId] = useState<string | null>(null);

  const players = useRef(new Players());
  const tracksRef = useRef(tracks);
  tracksRef.current = tracks;
  const drag = useRef<Drag | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const lanes = useRef<HTMLDivElement>(null);
  const ticker = useRef<ReturnType<typeof setInterval> | null>(null);

  const length = useMemo(() => timelineLength(tracks), [tracks]);
  const lengthRef = useRef(length);
  lengthRef.current = length;
  const zoomRef = useRef(zoom);
  zoomRef.current = zoom;
  const reloadActiveRef = useRef<() => Promise<void>>(async () => {});

  // ---- loading ----

  const loadList = useCallback(async () => {
    try {
      const rows = await ListStorylines(projectId);
      setStorylines((rows ?? []).map((r) => ({ id: String(r.id ?? ""), name: String(r.name ?? "") })));
    } catch (e) {
      console.error("list storylines:", e);
    }
  }, [projectId]);

  const stopPlayback = useCallback(() => {
    if (ticker.current) clearInterval(ticker.current);
    ticker.current = null;
    players.current.stop();
    setPlaying(false);
  }, []);

  const showTracks = useCallback((next: Track[]) => {
    players.current.release(orphanedClipIds(tracksRef.current, next));
    players.current.sync(next);
    tracksRef.current = next;
    setTracks(next);
  }, []);

  const loadStoryline = useCallback(
    async (entry: StorylineEntry) => {
      const data = await GetStoryline(entry.id);
      stopPlayback();
      setActive(entry);
      clock.set(0);
      showTracks(tracksFromData(data, tracksRef.current));
    },
    [showTracks, stopPlayback],
  );

  useEffect(() => {
    setActive(null);
    setStorylines([]);
    stopPlayback();
    showTracks([]);
    void loadList();
  }, [loadList, showTracks, stopPlayback]);

  useEffect(() => () => players.current.releaseAll(), []);

  // Test hook: what playback has started, read by the browser tests.
  useEffect(() => {
    (window as unknown as { orvaneStoryline?: unknown }).orvaneStoryline = { sounding: () => players.current.sounding() };
  }, []);

  const reloadActive = useCallback(async () => {
    if (!active) return;
    try {
      showTracks(tracksFromData(await GetStoryline(active.id), tracksRef.current));
    } catch (e) {
      console.error("reload storyline:", e);
    }
  }, [active, showTracks]);

  // ---- transport ----

  const startPlayback = useCallback(
    (from: number) => {
      stopPlayback();
      if (from >= lengthRef.current) return;
      players.current.play(tracksRef.current, from);
      setPlaying(true);
      ticker.current = setInterval(() => {
        const next = advance(clock.get(), lengthRef.current);
        clock.set(next.time);
        if (next.ended) stopPlayback();
      }, TICK_MS);
    },
    [stopPlayback],
  );

  const togglePlay = useCallback(() => {
    if (ticker.current) stopPlayback();
    else startPlayback(clock.get());
  }, [startPlayback, stopPlayback]);

  const seek = useCallback(
    (t: number) => {
      clock.set(t);
      if (ticker.current) startPlayback(t);
    },
    [startPlayback],
  );

  const rewind = useCallback(() => {
    stopPlayback();
    clock.set(0);
  }, [stopPlayback]);

  const toEnd = useCallback(() => {
    stopPlayback();
    clock.set(lengthRef.current);
  }, [stopPlayback]);

  // The lane follows the playhead while it moves.
  useEffect(() => {
    const follow = () => {
      const el = scroller.current;
      if (!el) return;
      const left = followScroll(clock.get() * zoomRef.current, el.scrollLeft, el.clientWidth);
      if (left !== el.scrollLeft) el.scrollLeft = left;
    };
    follow();
    return clock.subscribe(follow);
  }, [clock, zoom]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const t = e.target as HTMLElement | null;
      if (!active || e.ctrlKey || e.metaKey || e.altKey) return;
      if (t?.closest("input, textarea, select, [contenteditable='true'], [role='dialog'], [role='slider']")) return;
      if (e.key === " " && t?.closest("button, a, [role='tab']")) return;
      if (e.key === " ") togglePlay();
      else if (e.key === "Home") rewind();
      else if (e.key === "End") toEnd();
      else if (e.key === "+" || e.key === "=") setZoom(zoomIn);
      else if (e.key === "-" || e.key === "_") setZoom(zoomOut);
      else return;
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [active, togglePlay, rewind, toEnd]);

  // ---- actions ----

  const create = async (name: string) => {
    try {
      const data = await CreateStoryline(projectId, name);
      const entry = { id: String(data.id ?? ""), name: String(data.name ?? name) };
      stopPlayback();
      setActive(entry);
      clock.set(0);
      showTracks(tracksFromData(data));
      await loadList();
    } catch (e) {
      console.error("create storyline:", e);
      toast.error("Failed to create storyline");
    }
  };

  const choose = async (entry: StorylineEntry) => {
    try {
      await loadStoryline(entry);
      setDialog(null);
    } catch (e) {
      console.error("load storyline:", e);
      toast.error("Failed to load storyline");
    }
  };

  const addAudio = async (items: ReferenceItem[]) => {
    if (!active || items.length === 0) return;
    setBusy("add");
    let next = tracksRef.current;
    try {
      for (const item of items) {
        const track = await CreateStorylineTrack(active.id);
        const audioId = item.source === "library" ? item.id : null;
        const generatedId = item.source === "generated" ? item.id : null;
        const duration = item.duration && item.duration > 0 ? item.duration : ((await readDuration(item.url)) ?? 3);
        const data = await AddStorylineClip(String(track.id), audioId, generatedId, 0, duration);
        const clip = { ...clipFromData(data), title: item.name || "Audio" };
        next = renumber([...next, { id: String(track.id), name: "", muted: false, clips: [clip] }]);
        showTracks(next);
      }
    } catch (e) {
      console.error("add audio:", e);
      toast.error("Failed to add audio");
      await reloadActive();
    } finally {
      setBusy(null);
    }
  };

  const exportWav = async () => {
    if (!active) return;
    setBusy("export");
    try {
      await ExportStoryline(active.id, "wav");
    } catch (e) {
      console.error("export storyline:", e);
      toast.error("Export failed");
    } finally {
      setBusy(null);
    }
  };

  const toggleMute = useCallback(
    (trackId: string) => {
      const next = tracksRef.current.map((t) => (t.id === trackId ? { ...t, muted: !t.muted } : t));
      showTracks(next);
      if (ticker.current) startPlayback(clock.get());
    },
    [showTracks, startPlayback],
  );

  const deleteTrack = useCallback(
    async (trackId: string) => {
      try {
        await DeleteStorylineTrack(trackId);
        showTracks(renumber(tracksRef.current.filter((t) => t.id !== trackId)));
      } catch (e) {
        console.error("delete track:", e);
        toast.error("Failed to delete track");
      }
    },
    [showTracks],
  );

  // ---- clip dragging ----

  const onClipPointerDown = useCallback(
    (e: ReactPointerEvent<HTMLDivElement>, clip: Clip) => {
      if (e.button !== 0) return;
      const box = e.currentTarget.getBoundingClientRect();
      const from = tracksRef.current.find((t) => t.clips.some((c) => c.id === clip.id));
      if (!from) return;
      drag.current = { clipId: clip.id, fromTrackId: from.id, offsetPx: e.clientX - box.left, moved: false };
      e.currentTarget.setPointerCapture(e.pointerId);
      setDraggingId(clip.id);
      e.preventDefault();
    },
    [],
  );

  useEffect(() => {
    const move = (e: PointerEvent) => {
      const d = drag.current;
      const area = lanes.current;
      if (!d || !area) return;
      const rect = area.getBoundingClientRect();
      const x = e.clientX - rect.left;
      const lane = Math.floor((e.clientY - rect.top) / TRACK_HEIGHT);
      const current = tracksRef.current;
      const own = current.find((t) => t.clips.some((c) => c.id === d.clipId));
      const target = lane >= 0 && lane < current.length ? current[lane] : own;
      if (!target) return;
      const next = moveClip(current, d.clipId, target.id, (x - d.offsetPx) / zoomRef.current);
      if (next === current) return;
      d.moved = true;
      tracksRef.current = next;
      setTracks(next);
    };
    const up = async () => {
      const d = drag.current;
      if (!d) return;
      drag.current = null;
      setDraggingId(null);
      if (!d.moved) return;
      const saves = tracksRef.current.flatMap((t) => t.clips.map((c) => () => UpdateStorylineClipTrackAndPosition(c.id, t.id, c.start)));
      const results = await settleInBatches(saves);
      if (results.some((r) => r.status === "rejected")) {
        console.error("save clips:", results.filter((r) => r.status === "rejected"));
        toast.error("Failed to save clip positions");
        await reloadActiveRef.current();
      }
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", up);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", up);
    };
  }, []);

  reloadActiveRef.current = reloadActive;

  // ---- playhead dragging ----

  const onRulerSeek = useCallback((px: number) => seek(secondsAt(px, zoomRef.current, lengthRef.current)), [seek]);

  const onHandleDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    e.currentTarget.setPointerCapture(e.pointerId);
    e.stopPropagation();
  };
  // Playback follows a dragged playhead once it is let go, not on every move.
  const onHandleMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (!e.currentTarget.hasPointerCapture(e.pointerId) || !lanes.current) return;
    const t = secondsAt(e.clientX - lanes.current.getBoundingClientRect().left, zoom, length);
    clock.set(t);
  };
  const onHandleUp = () => {
    if (ticker.current) startPlayback(clock.get());
  };

  const width = length * zoom;

  return (
    <div className="flex flex-col gap-6">
      <Card>
        <div className="flex flex-wrap items-center justify-between gap-3 p-5 pb-3">
          <CardTitle>Storylines</CardTitle>
          <div className="flex gap-2">
            <Button variant="outline" size="sm" onClick={() => (void loadList(), setDialog("select"))}>
              <FolderOpen className="h-4 w-4" /> Select Storyline
            </Button>
            <Button size="sm" onClick={() => setDialog("new")}>
              <Plus className="h-4 w-4" /> New Storyline
            </Button>
          </div>
        </div>
        {!active && (
          <CardContent>
            <p className="text-sm text-slate-400">{storylines.length === 0 ? "No storylines yet: create one to start." : "Select a storyline to edit it."}</p>
          </CardContent>
        )}
      </Card>

      {active && (
        <Card>
          <div className="flex flex-wrap items-center justify-between gap-3 p-5 pb-3">
            <CardTitle data-testid="storyline-name">{active.name || "Untitled Storyline"}</CardTitle>
            <div className="flex items-center gap-1" role="toolbar" aria-label="Transport">
              <IconButton label="Rewind" onClick={rewind}>
                <SkipBack className="h-4 w-4" />
              </IconButton>
              <IconButton label={playing ? "Pause" : "Play"} onClick={togglePlay}>
                {playing ? <Pause className="h-4 w-4" /> : <Play className="h-4 w-4" />}
              </IconButton>
              <IconButton label="Go to end" onClick={toEnd}>
                <SkipForward className="h-4 w-4" />
              </IconButton>
              <IconButton label="Add audio" disabled={busy !== null} onClick={() => setDialog("pick")}>
                <Plus className="h-4 w-4" />
              </IconButton>
              <IconButton label="Export as WAV" disabled={busy !== null} onClick={() => void exportWav()}>
                <Download className="h-4 w-4" />
              </IconButton>
            </div>
          </div>
          <CardContent>
            <div className="flex overflow-hidden rounded-md border border-slate-800">
              <div className="shrink-0 border-r border-slate-800 bg-slate-900/40" style={{ width: HEADER_WIDTH }}>
                <div style={{ height: RULER_HEIGHT }} className="border-b border-slate-700" />
                {tracks.map((t) => (
                  <TrackHeader key={t.id} id={t.id} name={t.name} muted={t.muted} onToggleMute={toggleMute} onDelete={deleteTrack} />
                ))}
              </div>
              <div ref={scroller} data-testid="timeline-scroll" className="relative min-w-0 flex-1 overflow-x-auto">
                <div className="relative" style={{ width }}>
                  <Ruler length={length} zoom={zoom} onSeek={onRulerSeek} />
                  <div ref={lanes} className="relative">
                    {tracks.map((t) => (
                      <Lane key={t.id} track={t} zoom={zoom} draggingId={draggingId !== null && t.clips.some((c) => c.id === draggingId) ? draggingId : null} onClipPointerDown={onClipPointerDown} />
                    ))}
                  </div>
                  <Playhead clock={clock} zoom={zoom} length={length} onPointerDown={onHandleDown} onPointerMove={onHandleMove} onPointerUp={onHandleUp} />
                </div>
              </div>
            </div>
            {tracks.length === 0 && <p className="mt-3 text-sm text-slate-400">No tracks: add audio to start.</p>}
            <div className="mt-4 flex flex-wrap items-center justify-between gap-4">
              <TimeReadout clock={clock} length={length} />
              <div className="flex w-64 items-center gap-3">
                <span className="text-xs text-slate-400">Zoom</span>
                <Slider label="Zoom" value={zoom} min={ZOOM_MIN} max={ZOOM_MAX} step={ZOOM_STEP} onValueChange={(v) => setZoom(clampZoom(v))} />
                <span className="w-16 shrink-0 whitespace-nowrap text-right text-xs text-slate-400">{zoom} px/s</span>
              </div>
            </div>
          </CardContent>
        </Card>
      )}

      <SelectStorylineDialog open={dialog === "select"} onOpenChange={(v) => setDialog(v ? "select" : null)} storylines={storylines} activeId={active?.id ?? null} onChoose={(s) => void choose(s)} />
      <NewStorylineDialog open={dialog === "new"} onOpenChange={(v) => setDialog(v ? "new" : null)} onCreate={(n) => void create(n)} />
      <ReferencePicker projectId={projectId} open={dialog === "pick"} onOpenChange={(v) => setDialog(v ? "pick" : null)} onAdd={(items) => void addAudio(items)} />
    </div>
  );
}
