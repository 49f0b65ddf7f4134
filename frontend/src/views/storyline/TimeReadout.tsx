import { type Clock, usePlayhead } from "./clock";
import { formatSeconds } from "./timeline";

export function TimeReadout({ clock, length }: { clock: Clock; length: number }) {
  const t = usePlayhead(clock);
  return (
    <div className="font-mono text-sm" data-testid="time">
      {formatSeconds(t)} / {length}s
    </div>
  );
}
