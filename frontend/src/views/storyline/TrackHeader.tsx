import { Trash2, Volume2, VolumeX } from "lucide-react";
import { memo } from "react";
import { IconButton } from "../../components/ui/icon-button";
import { TRACK_HEIGHT } from "./timeline";

// A row of the header column; it re-renders only when its own name or mute flag changes, not on
// every playhead tick or clip move. It hands out the flag it wants, so that its handlers need not
// know the tracks.
export const TrackHeader = memo(function TrackHeader({
  id,
  name,
  muted,
  onMutedChange,
  onDelete,
}: {
  id: string;
  name: string;
  muted: boolean;
  onMutedChange: (id: string, muted: boolean) => void;
  onDelete: (id: string) => void;
}) {
  return (
    <div data-testid="track-header" className="flex items-center justify-between gap-1 border-b border-slate-800 px-2" style={{ height: TRACK_HEIGHT }}>
      <span className="truncate text-sm">{name}</span>
      <div className="flex">
        <IconButton label={muted ? `Unmute ${name}` : `Mute ${name}`} aria-pressed={muted} onClick={() => onMutedChange(id, !muted)}>
          {muted ? <VolumeX className="h-4 w-4 text-amber-400" /> : <Volume2 className="h-4 w-4" />}
        </IconButton>
        <IconButton label={`Delete ${name}`} onClick={() => onDelete(id)}>
          <Trash2 className="h-4 w-4" />
        </IconButton>
      </div>
    </div>
  );
});
