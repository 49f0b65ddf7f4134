import { memo, type PointerEvent as ReactPointerEvent } from "react";
import { ClipBox } from "./ClipBox";
import { type Clip, TRACK_HEIGHT, type Track } from "./timeline";

// `draggingId` is the dragged clip when it lies on this lane, else null: the other lanes then keep
// their props and are not rendered again while a clip moves.
export const Lane = memo(function Lane({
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
