import { Pause, Play } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Badge } from "../../components/ui/badge";
import { IconButton } from "../../components/ui/icon-button";
import { cn } from "../../lib/utils";
import { listWindow } from "../voices/listWindow";
import type { BookChapter } from "./booksBridge";
import { chapterLabel, clock } from "./chapterList";

const ROW_HEIGHT = 44;

const tones = {
  not_rendered: "muted",
  queued: "info",
  rendering: "info",
  rendered: "success",
  failed: "danger",
  changed: "warning",
} as const;

// A book's chapters, drawn a screenful at a time: three hundred chapters cost what twenty do.
export function ChapterList({
  chapters,
  selectedId,
  onSelect,
  playing,
  onPlay,
}: {
  chapters: BookChapter[];
  selectedId: string | null;
  onSelect: (id: string) => void;
  playing: string | null;
  onPlay: (c: BookChapter) => void;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(600);
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setViewport(el.clientHeight);
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const { first, last } = listWindow(scrollTop, viewport, chapters.length, ROW_HEIGHT);

  return (
    <div
      ref={scroller}
      role="listbox"
      aria-label="Chapters"
      data-testid="chapter-list"
      onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
      className="relative h-[28rem] overflow-y-auto rounded-md border border-slate-800"
    >
      <div style={{ height: chapters.length * ROW_HEIGHT }}>
        {chapters.slice(first, last).map((c, i) => {
          const row = first + i;
          const on = c.id === selectedId;
          return (
            <div
              key={c.id}
              role="option"
              aria-selected={on}
              aria-label={c.title}
              aria-posinset={row + 1}
              aria-setsize={chapters.length}
              data-state={c.state}
              onClick={() => onSelect(c.id)}
              style={{ position: "absolute", top: row * ROW_HEIGHT, height: ROW_HEIGHT, left: 0, right: 0 }}
              className={cn(
                "flex cursor-pointer items-center gap-3 border-b border-slate-800/70 px-3 text-sm",
                on ? "bg-slate-800" : "hover:bg-slate-800/50",
                c.skip && "opacity-50",
              )}
            >
              <span className="w-8 shrink-0 text-right text-xs text-slate-500">{row + 1}</span>
              <span className="min-w-0 flex-1 truncate font-medium">{c.title}</span>
              <span className="w-20 shrink-0 text-right text-xs text-slate-400">{c.characters.toLocaleString()} ch</span>
              <span className="w-16 shrink-0 text-right text-xs text-slate-400" title="Estimated length">
                {clock(c.duration ?? c.estimated_seconds)}
              </span>
              <div className="w-32 shrink-0">
                {c.state === "rendering" ? (
                  <div className="h-1.5 w-full overflow-hidden rounded bg-slate-800" aria-label={chapterLabel(c)} role="progressbar" aria-valuenow={c.progress}>
                    <div className="h-full bg-accent" style={{ width: `${Math.max(0, Math.min(100, c.progress))}%` }} />
                  </div>
                ) : (
                  <Badge tone={tones[c.state] ?? "muted"} title={c.error ?? undefined}>
                    {chapterLabel(c)}
                  </Badge>
                )}
              </div>
              <IconButton
                label={playing === c.id ? `Stop ${c.title}` : `Play ${c.title}`}
                variant="secondary"
                disabled={!c.audio_url}
                onClick={(e) => {
                  e.stopPropagation();
                  onPlay(c);
                }}
              >
                {playing === c.id ? <Pause className="h-4 w-4" /> : <Play className="h-4 w-4" />}
              </IconButton>
            </div>
          );
        })}
      </div>
    </div>
  );
}
