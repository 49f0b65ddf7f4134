import { Check, Pause, Play, RefreshCw } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { AcceptChunk, type ChunkQuality, GetQualityReport, type QualityReport, RegenerateChunk } from "../../bridge";
import { Button } from "../ui/button";
import { IconButton } from "../ui/icon-button";
import { Textarea } from "../ui/textarea";
import { toast } from "../ui/toaster";
import { wordDiff } from "./wordDiff";

const faultNames: Record<string, string> = {
  words: "words differ",
  too_fast: "too fast",
  too_slow: "too slow",
  silence: "long silence",
  clipping: "clipping",
  rambling: "runs on past its text",
  unheard: "not heard back",
};

// The expected text with what was not heard struck through, and what was heard instead marked.
function Differences({ expected, heard }: { expected: string; heard: string }) {
  return (
    <p className="text-sm leading-relaxed" aria-label="Differences">
      {wordDiff(expected, heard).map((part, i) => (
        <span key={i}>
          {i > 0 && " "}
          {part.kind === "same" && <span className="text-slate-300">{part.text}</span>}
          {part.kind === "missing" && (
            <del className="rounded bg-red-900/50 px-0.5 text-red-300" title="not heard">
              {part.text}
            </del>
          )}
          {part.kind === "extra" && (
            <ins className="rounded bg-amber-900/50 px-0.5 text-amber-300 no-underline" title="heard, not in the text">
              {part.text}
            </ins>
          )}
        </span>
      ))}
    </p>
  );
}

function ChunkRow({
  chunk,
  takeUrl,
  playing,
  onPlay,
  onChanged,
}: {
  chunk: ChunkQuality;
  takeUrl: string;
  playing: boolean;
  onPlay: (c: ChunkQuality | null) => void;
  onChanged: () => void;
}) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(chunk.text);
  const [busy, setBusy] = useState(false);

  const accept = async () => {
    try {
      await AcceptChunk(chunk.job_id, chunk.index);
      onChanged();
    } catch (e) {
      toast.error(`Accept failed: ${e instanceof Error ? e.message : String(e)}`);
    }
  };
  const regenerate = async (newText: string) => {
    setBusy(true);
    try {
      await RegenerateChunk(chunk.job_id, chunk.index, newText);
      setEditing(false);
      toast.success(`Chunk ${chunk.index} spoken again`);
      onChanged();
    } catch (e) {
      toast.error(`Regenerate failed: ${e instanceof Error ? e.message : String(e)}`);
    } finally {
      setBusy(false);
    }
  };

  return (
    <li className="space-y-2 rounded-lg border border-slate-800 bg-surface p-3" aria-label={`Chunk ${chunk.index}`}>
      <div className="flex items-center gap-2">
        <IconButton
          label={playing ? `Stop chunk ${chunk.index}` : `Play chunk ${chunk.index}`}
          disabled={!takeUrl}
          onClick={() => onPlay(playing ? null : chunk)}
        >
          {playing ? <Pause className="h-4 w-4" /> : <Play className="h-4 w-4" />}
        </IconButton>
        <span className="text-sm font-medium">Chunk {chunk.index}</span>
        <span className="text-xs text-slate-400">
          {chunk.start.toFixed(1)}–{chunk.end.toFixed(1)} s • WER {chunk.wer.toFixed(2)} • {chunk.attempts} attempt
          {chunk.attempts === 1 ? "" : "s"}
          {chunk.faults.length > 0 && " • " + chunk.faults.map((f) => faultNames[f] ?? f).join(", ")}
        </span>
      </div>
      <div className="grid gap-1">
        <div className="text-xs text-slate-400">Expected, with what was heard</div>
        <Differences expected={chunk.text} heard={chunk.transcript} />
        <div className="text-xs text-slate-400">Heard</div>
        <p className="text-sm text-slate-400" aria-label="Heard">
          {chunk.transcript || "—"}
        </p>
      </div>
      {editing ? (
        <div className="space-y-2">
          <Textarea aria-label={`Text of chunk ${chunk.index}`} value={text} onChange={(e) => setText(e.target.value)} />
          <div className="flex gap-2">
            <Button disabled={busy || !text.trim()} onClick={() => regenerate(text)}>
              Regenerate with this text
            </Button>
            <Button variant="ghost" disabled={busy} onClick={() => setEditing(false)}>
              Cancel
            </Button>
          </div>
        </div>
      ) : (
        <div className="flex flex-wrap gap-2">
          <Button variant="ghost" disabled={busy} onClick={accept}>
            <Check className="mr-1 h-4 w-4" /> Accept
          </Button>
          <Button variant="ghost" disabled={busy} onClick={() => regenerate("")}>
            <RefreshCw className="mr-1 h-4 w-4" /> {busy ? "Regenerating…" : "Regenerate"}
          </Button>
          <Button variant="ghost" disabled={busy} onClick={() => setEditing(true)}>
            Edit text and regenerate
          </Button>
        </div>
      )}
    </li>
  );
}

// The chunks of one take that the check flagged, each playable from the take itself (its range),
// with its text against what was heard and the three ways to settle it.
export function ReviewPanel({ jobId, takeUrl, onChanged }: { jobId: string; takeUrl: string; onChanged?: () => void }) {
  const [report, setReport] = useState<QualityReport | null>(null);
  const [playing, setPlaying] = useState<ChunkQuality | null>(null);
  const audio = useRef<HTMLAudioElement | null>(null);

  const load = useCallback(() => {
    GetQualityReport(jobId).then(setReport, (e) => {
      console.error("load quality report:", e);
      setReport(null);
    });
  }, [jobId]);
  useEffect(load, [load]);
  useEffect(() => () => audio.current?.pause(), []);

  const play = (c: ChunkQuality | null) => {
    audio.current?.pause();
    setPlaying(c);
    if (!c) return;
    // A media fragment plays the chunk's range and stops at its end; the cache is bypassed so a
    // take just re-joined is heard as it is now.
    const a = new Audio(`${takeUrl}?v=${Date.now()}#t=${c.start.toFixed(2)},${c.end.toFixed(2)}`);
    a.addEventListener("pause", () => setPlaying((p) => (p === c ? null : p)));
    audio.current = a;
    a.play().catch((e) => console.error("play chunk:", e));
  };

  const changed = () => {
    load();
    onChanged?.();
  };

  if (!report) return <p className="text-sm text-slate-400">Loading…</p>;
  const flagged = report.chunks.filter((c) => c.state === "flagged");
  return (
    <div className="space-y-3">
      <p className="text-sm text-slate-400">
        {report.summary.chunks} chunk{report.summary.chunks === 1 ? "" : "s"} heard back;{" "}
        {flagged.length === 0 ? "nothing to review." : `${flagged.length} to review.`}
      </p>
      <ul className="space-y-2" aria-label="Chunks to review">
        {flagged.map((c) => (
          <ChunkRow
            key={`${c.index}-${c.attempts}`}
            chunk={c}
            takeUrl={takeUrl}
            playing={playing === c}
            onPlay={play}
            onChanged={changed}
          />
        ))}
      </ul>
    </div>
  );
}
