import type { PointerEvent as ReactPointerEvent } from "react";
import { type Clock, usePlayhead } from "./clock";

export function Playhead({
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
