import { memo, useMemo } from "react";
import { RULER_HEIGHT } from "./timeline";

export const Ruler = memo(function Ruler({ length, zoom, onSeek }: { length: number; zoom: number; onSeek: (px: number) => void }) {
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
