import { Pause, Play, Scissors, Sparkles } from "lucide-react";
import { type PointerEvent as ReactPointerEvent, useEffect, useRef, useState } from "react";
import { AnalyzeAudio, type AudioAnalysis, type AudioRecord, CleanAudio, type CleanOptions, TrimAudio } from "../../bridge";
import { audioUrl } from "../../lib/generated";
import { Button } from "../ui/button";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "../ui/dialog";
import { Input } from "../ui/input";
import { Spinner } from "../ui/spinner";
import { Switch } from "../ui/switch";
import { toast } from "../ui/toaster";
import { ReferenceBadges, badgeTexts } from "./badges";
import { type TrimRange, clampRange, cutsSomething, formatSeconds, moveEdge, nearerEdge, peakBars, pxToSeconds, secondsToPx, wholeRange } from "./trimRange";

const BARS = 240;

// The recording's waveform from its peaks, with the range to keep between two handles. A press
// takes the nearer handle; arrows move a focused handle by a tenth of a second (a hundredth with
// Shift).
function TrimWaveform({ peaks, duration, range, onRange, playhead }: { peaks: number[]; duration: number; range: TrimRange; onRange: (r: TrimRange) => void; playhead: number | null }) {
  const box = useRef<HTMLDivElement>(null);
  const held = useRef<"start" | "end" | null>(null);
  const bars = peakBars(peaks, BARS);
  const pct = (s: number) => `${secondsToPx(s, 100, duration)}%`;

  const at = (e: ReactPointerEvent) => {
    const r = box.current!.getBoundingClientRect();
    return pxToSeconds(e.clientX - r.left, r.width, duration);
  };
  const down = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (!box.current || duration <= 0) return;
    const s = at(e);
    held.current = nearerEdge(range, s);
    e.currentTarget.setPointerCapture(e.pointerId);
    onRange(moveEdge(range, held.current, s, duration));
  };
  const move = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (held.current) onRange(moveEdge(range, held.current, at(e), duration));
  };
  const up = () => {
    held.current = null;
  };
  const handle = (edge: "start" | "end") => (
    <div
      role="slider"
      tabIndex={0}
      aria-label={edge === "start" ? "Keep from" : "Keep until"}
      aria-valuemin={0}
      aria-valuemax={Math.round(duration * 100) / 100}
      aria-valuenow={Math.round(range[edge] * 100) / 100}
      aria-valuetext={formatSeconds(range[edge])}
      onKeyDown={(e) => {
        const step = e.shiftKey ? 0.01 : 0.1;
        const d = e.key === "ArrowRight" || e.key === "ArrowUp" ? step : e.key === "ArrowLeft" || e.key === "ArrowDown" ? -step : 0;
        if (!d) return;
        e.preventDefault();
        onRange(moveEdge(range, edge, range[edge] + d, duration));
      }}
      style={{ left: pct(range[edge]) }}
      className="absolute inset-y-0 z-10 -ml-1.5 w-3 cursor-ew-resize focus-visible:outline-none [&:focus-visible>span]:ring-2 [&:focus-visible>span]:ring-accent"
    >
      <span className="mx-auto block h-full w-1 rounded bg-accent" />
    </div>
  );

  return (
    <div
      ref={box}
      data-testid="trim-waveform"
      onPointerDown={down}
      onPointerMove={move}
      onPointerUp={up}
      onPointerCancel={up}
      className="relative h-28 cursor-crosshair touch-none select-none overflow-hidden rounded-md border border-slate-800 bg-surface"
    >
      <svg viewBox={`0 0 ${BARS} 100`} preserveAspectRatio="none" className="absolute inset-0 h-full w-full" aria-hidden>
        {bars.map((v, i) => {
          const h = Math.max(1, v * 96);
          return <rect key={i} x={i + 0.15} y={50 - h / 2} width={0.7} height={h} rx={0.3} fill="#8fa9dd" />;
        })}
      </svg>
      <div className="pointer-events-none absolute inset-y-0 left-0 bg-black/60" style={{ width: pct(range.start) }} />
      <div className="pointer-events-none absolute inset-y-0 right-0 bg-black/60" style={{ left: pct(range.end) }} />
      {playhead !== null && <div className="pointer-events-none absolute inset-y-0 w-px bg-white" style={{ left: pct(playhead) }} />}
      {handle("start")}
      {handle("end")}
    </div>
  );
}

function Figure({ label, value }: { label: string; value: string }) {
  return (
    <div className="rounded-md border border-slate-800 bg-surface px-3 py-2">
      <div className="text-xs text-slate-400">{label}</div>
      <div className="font-mono text-sm tabular-nums" aria-label={label}>
        {value}
      </div>
    </div>
  );
}

const db = (v: number | undefined, unit: string) => (typeof v === "number" && Number.isFinite(v) ? `${v.toFixed(1)} ${unit}` : "—");

// One recording of the reference library looked at closely: its figures and what makes it a poor
// reference, a range to keep, and the cleaning steps. Trim and Clean each make a new recording
// beside this one, which stays as it is.
export function ReferenceEditor({ audio, onClose, onCreated }: { audio: AudioRecord | null; onClose: () => void; onCreated: (made: AudioRecord) => void }) {
  const [analysis, setAnalysis] = useState<AudioAnalysis | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const [range, setRange] = useState<TrimRange>(wholeRange(0));
  const [clean, setClean] = useState<CleanOptions>({ denoise: true, normalize: true, trim_silence: true });
  const [busy, setBusy] = useState<"trim" | "clean" | null>(null);
  const [playhead, setPlayhead] = useState<number | null>(null);
  const player = useRef<HTMLAudioElement | null>(null);
  const id = audio?.id ?? null;

  useEffect(() => {
    setAnalysis(null);
    setFailed(null);
    if (!id) return;
    let live = true;
    AnalyzeAudio(id).then(
      (a) => {
        if (!live) return;
        setAnalysis(a);
        setRange(wholeRange(a.duration));
      },
      (e) => {
        console.error("analyse recording:", e);
        if (live) setFailed(String(e));
      },
    );
    return () => {
      live = false;
      player.current?.pause();
      player.current = null;
      setPlayhead(null);
    };
  }, [id]);

  const duration = analysis?.duration ?? audio?.duration ?? 0;

  const playRange = () => {
    if (!id) return;
    if (player.current && !player.current.paused) {
      player.current.pause();
      return;
    }
    const a = player.current ?? new Audio(audioUrl(id));
    player.current = a;
    const from = range.start;
    const to = range.end;
    a.ontimeupdate = () => {
      setPlayhead(a.currentTime);
      if (a.currentTime >= to) a.pause();
    };
    a.onpause = () => setPlayhead(null);
    a.currentTime = from;
    void a.play().catch((e) => console.error("play range:", e));
  };

  const run = async (kind: "trim" | "clean") => {
    if (!id) return;
    setBusy(kind);
    try {
      const made = kind === "trim" ? await TrimAudio(id, range.start, range.end) : await CleanAudio(id, clean);
      toast.success(`Saved as "${made.filename}"`);
      onCreated(made);
    } catch (e) {
      console.error(`${kind} recording:`, e);
      toast.error(typeof e === "string" ? e : kind === "trim" ? "Trim failed" : "Clean failed");
    } finally {
      setBusy(null);
    }
  };

  const setEdge = (edge: "start" | "end", text: string) => {
    const v = Number.parseFloat(text);
    if (Number.isFinite(v)) setRange((r) => clampRange(moveEdge(r, edge, v, duration), duration));
  };

  return (
    <Dialog open={audio !== null} onOpenChange={(open) => !open && onClose()}>
      <DialogContent className="max-w-3xl">
        <DialogHeader>
          <DialogTitle>{audio ? `Edit "${audio.filename}"` : "Edit"}</DialogTitle>
          <DialogDescription>Trim and Clean keep this recording as it is and add the result to the library beside it.</DialogDescription>
        </DialogHeader>
        {!analysis && !failed && (
          <div className="flex items-center gap-2 py-10 text-sm text-slate-400">
            <Spinner className="h-4 w-4" /> Reading the recording…
          </div>
        )}
        {failed && <p className="text-sm text-red-400">{failed}</p>}
        {analysis && (
          <div className="space-y-5">
            <div className="grid grid-cols-2 gap-2 sm:grid-cols-4">
              <Figure label="Duration" value={formatSeconds(analysis.duration)} />
              <Figure label="Loudness" value={db(analysis.loudness_lufs, "LUFS")} />
              <Figure label="Peak" value={db(analysis.peak_db, "dB")} />
              <Figure label="Noise floor" value={db(analysis.noise_floor_db, "dB")} />
            </div>
            {analysis.badges.length > 0 ? (
              <ul className="space-y-1 text-sm" aria-label="What to look at">
                {analysis.badges.map((b) => (
                  <li key={b} className="flex items-start gap-2">
                    <ReferenceBadges badges={[b]} />
                    <span className="text-slate-300">{badgeTexts[b]?.title}</span>
                  </li>
                ))}
              </ul>
            ) : (
              <p className="text-sm text-green-400">Length, level and noise look fine for a reference.</p>
            )}

            <section className="space-y-2" aria-label="Trim">
              <h3 className="text-sm font-semibold">Trim</h3>
              <TrimWaveform peaks={analysis.peaks} duration={duration} range={range} onRange={setRange} playhead={playhead} />
              <div className="flex flex-wrap items-end gap-3">
                <label className="grid gap-1 text-xs text-slate-400">
                  From (s)
                  <Input key={`s${range.start.toFixed(2)}`} aria-label="Trim start" type="number" step="0.01" min={0} max={duration} className="w-28"
                    defaultValue={range.start.toFixed(2)} onBlur={(e) => setEdge("start", e.target.value)} onKeyDown={(e) => e.key === "Enter" && setEdge("start", e.currentTarget.value)} />
                </label>
                <label className="grid gap-1 text-xs text-slate-400">
                  To (s)
                  <Input key={`e${range.end.toFixed(2)}`} aria-label="Trim end" type="number" step="0.01" min={0} max={duration} className="w-28"
                    defaultValue={range.end.toFixed(2)} onBlur={(e) => setEdge("end", e.target.value)} onKeyDown={(e) => e.key === "Enter" && setEdge("end", e.currentTarget.value)} />
                </label>
                <span className="pb-2 text-xs text-slate-400">keeps {formatSeconds(range.end - range.start)}</span>
                <div className="ml-auto flex gap-2">
                  <Button variant="outline" onClick={playRange}>
                    {playhead !== null ? <Pause className="h-4 w-4" aria-hidden /> : <Play className="h-4 w-4" aria-hidden />}
                    {playhead !== null ? "Stop" : "Play range"}
                  </Button>
                  <Button disabled={!cutsSomething(range, duration) || busy !== null} onClick={() => void run("trim")}>
                    {busy === "trim" ? <Spinner className="h-4 w-4" /> : <Scissors className="h-4 w-4" aria-hidden />}
                    Trim
                  </Button>
                </div>
              </div>
            </section>

            <section className="space-y-3" aria-label="Clean">
              <h3 className="text-sm font-semibold">Clean</h3>
              <div className="grid gap-2 sm:grid-cols-3">
                {(
                  [
                    ["denoise", "Reduce noise", "Lowers steady hiss and hum"],
                    ["normalize", "Normalise loudness", "To -20 LUFS, an even speaking level"],
                    ["trim_silence", "Cut silence", "At the start and the end"],
                  ] as const
                ).map(([key, label, hint]) => (
                  <label key={key} className="flex items-start gap-3 rounded-md border border-slate-800 bg-surface p-3 text-sm">
                    <Switch label={label} checked={clean[key]} onCheckedChange={(v) => setClean((c) => ({ ...c, [key]: v }))} />
                    <span>
                      <span className="block font-medium">{label}</span>
                      <span className="block text-xs text-slate-400">{hint}</span>
                    </span>
                  </label>
                ))}
              </div>
              <div className="flex justify-end">
                <Button disabled={!(clean.denoise || clean.normalize || clean.trim_silence) || busy !== null} onClick={() => void run("clean")}>
                  {busy === "clean" ? <Spinner className="h-4 w-4" /> : <Sparkles className="h-4 w-4" aria-hidden />}
                  Clean
                </Button>
              </div>
            </section>
          </div>
        )}
      </DialogContent>
    </Dialog>
  );
}
