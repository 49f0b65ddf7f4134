import { Pause, Play } from "lucide-react";
import { type KeyboardEvent, useEffect, useRef, useState } from "react";
import type { Voice } from "../../bridge";
import { Badge } from "../../components/ui/badge";
import { IconButton } from "../../components/ui/icon-button";
import { cn } from "../../lib/utils";
import { listWindow, scrollToRow } from "./listWindow";
import { modeLabels, voiceSummary } from "./voiceForm";

export const ROW_HEIGHT = 64;
const modeTone = { clone: "success", design: "info", custom: "muted" } as const;

// The voices, drawn a screenful at a time. Up and down move the selection; the play button plays
// the voice's sample.
export function VoiceList({
  voices,
  selectedId,
  onSelect,
  playing,
  onPlay,
}: {
  voices: Voice[];
  selectedId: string | null;
  onSelect: (id: string) => void;
  playing: string | null;
  onPlay: (v: Voice) => void;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(640);

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setViewport(el.clientHeight || 640));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const selectedRow = voices.findIndex((v) => v.id === selectedId);
  const select = (row: number) => {
    const r = Math.max(0, Math.min(voices.length - 1, row));
    const v = voices[r];
    if (!v) return;
    onSelect(v.id);
    const el = scroller.current;
    const to = el ? scrollToRow(r, el.scrollTop, el.clientHeight, ROW_HEIGHT) : null;
    if (el && to !== null) el.scrollTop = to;
  };
  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === "ArrowDown") select(selectedRow + 1);
    else if (e.key === "ArrowUp") select(selectedRow - 1);
    else if (e.key === "Home") select(0);
    else if (e.key === "End") select(voices.length - 1);
    else return;
    e.preventDefault();
  };

  const { first, last } = listWindow(scrollTop, viewport, voices.length, ROW_HEIGHT);

  return (
    <div
      ref={scroller}
      role="listbox"
      aria-label="Voices"
      aria-activedescendant={selectedId ? `voice-${selectedId}` : undefined}
      tabIndex={0}
      onKeyDown={onKey}
      onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
      data-testid="voice-list"
      className="relative h-[34rem] overflow-y-auto rounded-md border border-slate-800 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent"
    >
      <div style={{ height: voices.length * ROW_HEIGHT }}>
        {voices.slice(first, last).map((v, i) => {
          const row = first + i;
          const on = v.id === selectedId;
          return (
            <div
              key={v.id}
              id={`voice-${v.id}`}
              role="option"
              aria-selected={on}
              aria-label={v.name}
              aria-setsize={voices.length}
              aria-posinset={row + 1}
              onClick={() => onSelect(v.id)}
              style={{ position: "absolute", top: row * ROW_HEIGHT, height: ROW_HEIGHT, left: 0, right: 0 }}
              className={cn(
                "flex cursor-pointer items-center gap-3 border-b border-slate-800/70 px-3 text-sm transition-colors",
                on ? "bg-slate-800" : "hover:bg-slate-800/50",
              )}
            >
              <IconButton
                label={playing === v.id ? `Stop ${v.name}` : `Play ${v.name}`}
                variant="secondary"
                disabled={!v.sample_url}
                onClick={(e) => {
                  e.stopPropagation();
                  onPlay(v);
                }}
              >
                {playing === v.id ? <Pause className="h-4 w-4" /> : <Play className="h-4 w-4" />}
              </IconButton>
              <div className="min-w-0 flex-1">
                <div className="flex items-center gap-2">
                  <span className="truncate font-medium">{v.name}</span>
                  <Badge tone={modeTone[v.mode]}>{modeLabels[v.mode]}</Badge>
                  <span className="shrink-0 text-xs uppercase text-slate-500">{v.language}</span>
                </div>
                <div className="truncate text-xs text-slate-400">{voiceSummary(v)}</div>
              </div>
              <div className="hidden max-w-[40%] shrink-0 gap-1 overflow-hidden xl:flex">
                {v.tags.slice(0, 3).map((t) => (
                  <Badge key={t} tone="default" className="max-w-[8rem] truncate">
                    {t}
                  </Badge>
                ))}
                {v.tags.length > 3 && <span className="text-xs text-slate-500">+{v.tags.length - 3}</span>}
              </div>
            </div>
          );
        })}
      </div>
    </div>
  );
}
