import { memo, type PointerEvent as ReactPointerEvent } from "react";
import { clipMediaUrl } from "../../lib/media";
import { type Clip, TRACK_HEIGHT } from "./timeline";
import { Waveform } from "./Waveform";

export const ClipBox = memo(function ClipBox({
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
