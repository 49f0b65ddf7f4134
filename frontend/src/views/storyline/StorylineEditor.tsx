import { ChevronDown, Download, FolderOpen, Pause, Play, Plus, SkipBack, SkipForward } from "lucide-react";
import { type PointerEvent as ReactPointerEvent, useCallback, useEffect, useEffectEvent, useMemo, useReducer, useRef, useState } from "react";
import { useParams, useSearchParams } from "react-router";
import {
  AddStorylineClip,
  CreateStoryline,
  CreateStorylineTrack,
  DeleteStorylineTrack,
  ExportStoryline,
  GetStoryline,
  ListStorylines,
  SetStorylineTrackMuted,
  UpdateStorylineClipTrackAndPosition,
} from "../../bridge";
import { ReferencePicker } from "../../components/ReferencePicker";
import { Button } from "../../components/ui/button";
import { Card, CardContent, CardTitle } from "../../components/ui/card";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger } from "../../components/ui/dropdown-menu";
import { IconButton } from "../../components/ui/icon-button";
import { Slider } from "../../components/ui/slider";
import { toast } from "../../components/ui/toaster";
import { settleInBatches } from "../../lib/batches";
import type { ReferenceItem } from "../../lib/generated";
import { readDuration } from "../../lib/media";
import { type ExportFormat, exportFormats } from "../../lib/exportFormats";
import { Lane } from "./Lane";
import { NewStorylineDialog } from "./NewStorylineDialog";
import { Playhead } from "./Playhead";
import { Ruler } from "./Ruler";
import { SelectStorylineDialog } from "./SelectStorylineDialog";
import { TimeReadout } from "./TimeReadout";
import { TrackHeader } from "./TrackHeader";
import { RULER_HEIGHT, type StorylineEntry, ZOOM_MAX, ZOOM_MIN, ZOOM_STEP, clipFromData, secondsAt, timelineLength } from "./timeline";
import { initialTimeline, timelineReducer } from "./timelineReducer";
import { useClipDrag } from "./useClipDrag";
import { useFollowPlayhead } from "./useFollowPlayhead";
import { usePlayback } from "./usePlayback";
import { useTransportKeys } from "./useTransportKeys";

const HEADER_WIDTH = 168;

export default function StorylineEditor() {
  const { id: projectId = "" } = useParams();
  // "?open=<id>": the storyline to show at once (the script view links to its storyline so).
  const [search] = useSearchParams();
  const openID = search.get("open");
  const [storylines, setStorylines] = useState<StorylineEntry[]>([]);
  const [{ storyline: active, tracks, zoom, drag, drops }, dispatch] = useReducer(timelineReducer, initialTimeline);
  const [dialog, setDialog] = useState<"select" | "new" | "pick" | null>(null);
  const [busy, setBusy] = useState<"add" | "export" | null>(null);

  const length = useMemo(() => timelineLength(tracks), [tracks]);
  const playback = usePlayback(tracks, length);
  const { clock, stop, replay, seek, rewind, toEnd } = playback;
  const scroller = useRef<HTMLDivElement>(null);
  const lanes = useRef<HTMLDivElement>(null);
  useFollowPlayhead(clock, zoom, scroller);
  const onClipPointerDown = useClipDrag(dispatch, lanes);
  useTransportKeys(active !== null, { togglePlay: playback.toggle, rewind, toEnd, zoomBy: (steps) => dispatch({ type: "zoomedBy", steps }) });

  // ---- loading ----

  const loadList = useCallback(async () => {
    try {
      const rows = await ListStorylines(projectId);
      setStorylines((rows ?? []).map((r) => ({ id: String(r.id ?? ""), name: String(r.name ?? "") })));
    } catch (e) {
      console.error("list storylines:", e);
    }
  }, [projectId]);

  useEffect(() => {
    dispatch({ type: "closed" });
    setStorylines([]);
    stop();
    void loadList();
  }, [loadList, stop]);

  const open = (storyline: StorylineEntry, data: Record<string, unknown>) => {
    stop();
    clock.set(0);
    dispatch({ type: "opened", storyline, data });
  };

  const reloadActive = async () => {
    if (!active) return;
    try {
      dispatch({ type: "reloaded", storylineId: active.id, data: await GetStoryline(active.id) });
    } catch (e) {
      console.error("reload storyline:", e);
    }
  };

  // ---- actions ----

  const create = async (name: string) => {
    try {
      const data = await CreateStoryline(projectId, name);
      open({ id: String(data.id ?? ""), name: String(data.name ?? name) }, data);
      await loadList();
    } catch (e) {
      console.error("create storyline:", e);
      toast.error("Failed to create storyline");
    }
  };

  const choose = async (entry: StorylineEntry) => {
    try {
      open(entry, await GetStoryline(entry.id));
      setDialog(null);
    } catch (e) {
      console.error("load storyline:", e);
      toast.error("Failed to load storyline");
    }
  };


  useEffect(() => {
    if (!openID) return;
    const entry = storylines.find((s) => s.id === openID);
    if (entry && active?.id !== openID) void choose(entry);
    // Only when the list arrives or the address changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [openID, storylines]);

  const addAudio = async (items: ReferenceItem[]) => {
    if (!active || items.length === 0) return;
    setBusy("add");
    try {
      for (const item of items) {
        const track = await CreateStorylineTrack(active.id);
        const audioId = item.source === "library" ? item.id : null;
        const generatedId = item.source === "generated" ? item.id : null;
        const duration = item.duration && item.duration > 0 ? item.duration : ((await readDuration(item.url)) ?? 3);
        const data = await AddStorylineClip(String(track.id), audioId, generatedId, 0, duration);
        const clip = { ...clipFromData(data), title: item.name || "Audio" };
        dispatch({ type: "trackAdded", track: { id: String(track.id), name: "", muted: false, clips: [clip] } });
      }
    } catch (e) {
      console.error("add audio:", e);
      toast.error("Failed to add audio");
      await reloadActive();
    } finally {
      setBusy(null);
    }
  };

  const exportAs = async (format: ExportFormat) => {
    if (!active) return;
    setBusy("export");
    try {
      await ExportStoryline(active.id, format);
    } catch (e) {
      console.error("export storyline:", e);
      toast.error("Export failed");
    } finally {
      setBusy(null);
    }
  };

  // Every change of a track's mute flag passes here. It is heard at once (playback starts again
  // from the playhead), then stored, since the export leaves muted tracks out; a flag that cannot
  // be stored is put back.
  const setMuted = useCallback(
    async (trackId: string, muted: boolean) => {
      dispatch({ type: "muteSet", trackId, muted });
      replay();
      try {
        await SetStorylineTrackMuted(trackId, muted);
      } catch (e) {
        console.error("mute track:", e);
        toast.error(muted ? "Failed to mute track" : "Failed to unmute track");
        dispatch({ type: "muteSet", trackId, muted: !muted });
        replay();
      }
    },
    [replay],
  );

  const deleteTrack = useCallback(async (trackId: string) => {
    try {
      await DeleteStorylineTrack(trackId);
      dispatch({ type: "trackDeleted", trackId });
    } catch (e) {
      console.error("delete track:", e);
      toast.error("Failed to delete track");
    }
  }, []);

  // A drop saves where every clip now is, all at once; a failure shows again what the back-end holds.
  const savePositions = useEffectEvent(async () => {
    const saves = tracks.flatMap((t) => t.clips.map((c) => () => UpdateStorylineClipTrackAndPosition(c.id, t.id, c.start)));
    const results = await settleInBatches(saves);
    if (results.some((r) => r.status === "rejected")) {
      console.error("save clips:", results.filter((r) => r.status === "rejected"));
      toast.error("Failed to save clip positions");
      await reloadActive();
    }
  });
  useEffect(() => {
    if (drops > 0) void savePositions();
  }, [drops]);

  // ---- playhead ----

  const onRulerSeek = useCallback((px: number) => seek(secondsAt(px, zoom, length)), [seek, zoom, length]);

  const onHandleDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    e.currentTarget.setPointerCapture(e.pointerId);
    e.stopPropagation();
  };
  // Playback follows a dragged playhead once it is let go, not on every move.
  const onHandleMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (!e.currentTarget.hasPointerCapture(e.pointerId) || !lanes.current) return;
    clock.set(secondsAt(e.clientX - lanes.current.getBoundingClientRect().left, zoom, length));
  };

  const draggingId = drag?.clipId ?? null;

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
              <IconButton label={playback.playing ? "Pause" : "Play"} onClick={playback.toggle}>
                {playback.playing ? <Pause className="h-4 w-4" /> : <Play className="h-4 w-4" />}
              </IconButton>
              <IconButton label="Go to end" onClick={toEnd}>
                <SkipForward className="h-4 w-4" />
              </IconButton>
              <IconButton label="Add audio" disabled={busy !== null} onClick={() => setDialog("pick")}>
                <Plus className="h-4 w-4" />
              </IconButton>
              <IconButton label="Export as WAV" disabled={busy !== null} onClick={() => void exportAs("wav")}>
                <Download className="h-4 w-4" />
              </IconButton>
              <DropdownMenu>
                <DropdownMenuTrigger asChild>
                  <IconButton label="Export in another format" disabled={busy !== null}>
                    <ChevronDown className="h-4 w-4" />
                  </IconButton>
                </DropdownMenuTrigger>
                <DropdownMenuContent>
                  {exportFormats
                    .filter((f) => f.format !== "wav")
                    .map(({ format, name }) => (
                      <DropdownMenuItem key={format} onSelect={() => void exportAs(format)}>
                        Export as {name}
                      </DropdownMenuItem>
                    ))}
                </DropdownMenuContent>
              </DropdownMenu>
            </div>
          </div>
          <CardContent>
            <div className="flex overflow-hidden rounded-md border border-slate-800">
              <div className="shrink-0 border-r border-slate-800 bg-slate-900/40" style={{ width: HEADER_WIDTH }}>
                <div style={{ height: RULER_HEIGHT }} className="border-b border-slate-700" />
                {tracks.map((t) => (
                  <TrackHeader key={t.id} id={t.id} name={t.name} muted={t.muted} onMutedChange={setMuted} onDelete={deleteTrack} />
                ))}
              </div>
              <div ref={scroller} data-testid="timeline-scroll" className="relative min-w-0 flex-1 overflow-x-auto">
                <div className="relative" style={{ width: length * zoom }}>
                  <Ruler length={length} zoom={zoom} onSeek={onRulerSeek} />
                  <div ref={lanes} className="relative">
                    {tracks.map((t) => (
                      <Lane key={t.id} track={t} zoom={zoom} draggingId={draggingId !== null && t.clips.some((c) => c.id === draggingId) ? draggingId : null} onClipPointerDown={onClipPointerDown} />
                    ))}
                  </div>
                  <Playhead clock={clock} zoom={zoom} length={length} onPointerDown={onHandleDown} onPointerMove={onHandleMove} onPointerUp={replay} />
                </div>
              </div>
            </div>
            {tracks.length === 0 && <p className="mt-3 text-sm text-slate-400">No tracks: add audio to start.</p>}
            <div className="mt-4 flex flex-wrap items-center justify-between gap-4">
              <TimeReadout clock={clock} length={length} />
              <div className="flex w-64 items-center gap-3">
                <span className="text-xs text-slate-400">Zoom</span>
                <Slider label="Zoom" value={zoom} min={ZOOM_MIN} max={ZOOM_MAX} step={ZOOM_STEP} onValueChange={(v) => dispatch({ type: "zoomed", zoom: v })} />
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
