import { Pause, Play } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import WaveSurfer from "wavesurfer.js";
import { formatClock } from "../lib/format";
import { IconButton } from "./ui/icon-button";

// A play button, the waveform of a media route and "position / duration". The waveform takes
// the keyboard too: arrows seek by five seconds.
export function AudioPlayer({ url, label }: { url: string; label: string }) {
  const container = useRef<HTMLDivElement>(null);
  const ws = useRef<WaveSurfer | null>(null);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState(0);

  useEffect(() => {
    if (!container.current) return;
    const w = WaveSurfer.create({
      container: container.current,
      height: 60,
      barWidth: 3,
      barGap: 2,
      barRadius: 3,
      waveColor: "#8fa9dd",
      progressColor: "#ffffff",
      cursorWidth: 0,
      url,
      fetchParams: { credentials: "same-origin" },
    });
    ws.current = w;
    const subs = [
      w.on("ready", (d) => setDuration(d)),
      w.on("timeupdate", (t) => setPosition(t)),
      w.on("play", () => setPlaying(true)),
      w.on("pause", () => setPlaying(false)),
      w.on("finish", () => setPlaying(false)),
      w.on("error", (e) => console.error(`player ${url}:`, e)),
    ];
    return () => {
      subs.forEach((off) => off());
      w.destroy();
      ws.current = null;
    };
  }, [url]);

  const seekBy = (delta: number) => {
    const w = ws.current;
    if (!w || !duration) return;
    w.setTime(Math.min(duration, Math.max(0, w.getCurrentTime() + delta)));
  };

  return (
    <div className="flex items-center gap-3" data-testid="audio-player">
      <IconButton
        label={playing ? `Pause ${label}` : `Play ${label}`}
        variant="secondary"
        onClick={() => void ws.current?.playPause()}
      >
        {playing ? <Pause className="h-4 w-4" /> : <Play className="h-4 w-4" />}
      </IconButton>
      <div
        ref={container}
        role="slider"
        tabIndex={0}
        aria-label={`Waveform of ${label}`}
        aria-valuemin={0}
        aria-valuemax={Math.round(duration)}
        aria-valuenow={Math.round(position)}
        aria-valuetext={formatClock(position)}
        className="min-w-0 flex-1 cursor-pointer rounded focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent"
        onKeyDown={(e) => {
          if (e.key === "ArrowRight") seekBy(5);
          else if (e.key === "ArrowLeft") seekBy(-5);
          else if (e.key === " " || e.key === "Enter") void ws.current?.playPause();
          else return;
          e.preventDefault();
        }}
      />
      <span className="shrink-0 font-mono text-xs tabular-nums text-slate-400" data-testid="player-time">
        {formatClock(position)} / {formatClock(duration)}
      </span>
    </div>
  );
}
