import { Pencil, Play, RefreshCw } from "lucide-react";
import { type KeyboardEvent, useEffect, useRef, useState } from "react";
import type { QualitySummary, ScriptLine } from "../../bridge";
import { QualityBadge } from "../../components/quality/QualityBadge";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import { Input } from "../../components/ui/input";
import { type LineLive, ROW_HEIGHT, formatSeconds, scrollToShow, visibleRows } from "./lines";

const statusTone = { pending: "muted", queued: "warning", running: "info", completed: "success", failed: "danger" } as const;

// The lines of a script (or of its preview), drawn a screenful at a time: a script of ten
// thousand lines costs what a screenful does. Up and down move the selection, Enter plays the
// selected line's take; an editable list plays, edits and speaks each line again.
export function LinesTable({
  lines,
  live,
  editable,
  onRegenerate,
  quality,
  onReview,
}: {
  lines: ScriptLine[];
  live: ReadonlyMap<number, LineLive>;
  editable: boolean;
  onRegenerate?: (index: number, text?: string) => void;
  // The quality check of each line's take, by job id, and how to open its review.
  quality?: Readonly<Record<string, QualitySummary>>;
  onReview?: (line: ScriptLine) => void;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(440);
  const [selected, setSelected] = useState(0);
  const [editing, setEditing] = useState<{ index: number; text: string } | null>(null);
  const player = useRef<HTMLAudioElement | null>(null);

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setViewport(el.clientHeight || 440));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  useEffect(() => () => player.current?.pause(), []);

  const { first, last } = visibleRows(scrollTop, viewport, lines.length);
  const select = (row: number) => {
    const r = Math.max(0, Math.min(lines.length - 1, row));
    setSelected(r);
    const el = scroller.current;
    const to = el ? scrollToShow(r, el.scrollTop, el.clientHeight) : null;
    if (el && to !== null) el.scrollTop = to;
  };
  const play = (line: ScriptLine | undefined) => {
    if (!line?.generated_id) return;
    player.current?.pause();
    player.current = new Audio(`/generated/${encodeURIComponent(line.generated_id)}`);
    void player.current.play().catch(() => undefined);
  };
  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (editing) return;
    if (e.key === "ArrowDown") select(selected + 1);
    else if (e.key === "ArrowUp") select(selected - 1);
    else if (e.key === "Enter") play(lines[selected]);
    else return;
    e.preventDefault();
  };

  return (
    <div
      ref={scroller}
      role="grid"
      aria-label="Script lines"
      aria-rowcount={lines.length}
      tabIndex={0}
      onKeyDown={onKey}
      onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
      className="relative h-[28rem] overflow-y-auto rounded-md border border-slate-800 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent"
    >
      <div style={{ height: lines.length * ROW_HEIGHT }}>
        {lines.slice(first, last).map((line, i) => {
          const row = first + i;
          const state = live.get(line.index);
          const status = state?.status ?? line.status;
          const times = line.start !== null ? `${formatSeconds(line.start)} – ${formatSeconds(line.end)}` : "";
          return (
            <div
              key={line.index}
              role="row"
              aria-rowindex={row + 1}
              aria-selected={row === selected}
              data-index={line.index}
              onClick={() => setSelected(row)}
              style={{ position: "absolute", top: row * ROW_HEIGHT, height: ROW_HEIGHT, left: 0, right: 0 }}
              className={`flex items-center gap-3 border-b border-slate-800/70 px-3 text-sm ${row === selected ? "bg-slate-800" : ""}`}
            >
              <span className="w-12 shrink-0 text-right tabular-nums text-slate-500">{line.index}</span>
              <span className="w-28 shrink-0 truncate font-medium" title={line.speaker}>
                {line.speaker}
              </span>
              {editing?.index === line.index ? (
                <Input
                  autoFocus
                  aria-label={`Text of line ${line.index}`}
                  value={editing.text}
                  onChange={(e) => setEditing({ index: line.index, text: e.target.value })}
                  onKeyDown={(e) => {
                    if (e.key === "Enter") {
                      onRegenerate?.(line.index, editing.text);
                      setEditing(null);
                    } else if (e.key === "Escape") setEditing(null);
                  }}
                  className="h-8 flex-1"
                />
              ) : (
                <span className="min-w-0 flex-1 truncate" title={line.error ?? line.text}>
                  {line.text}
                </span>
              )}
              {times && <span className="w-40 shrink-0 tabular-nums text-xs text-slate-400">{times}</span>}
              {status && (
                <Badge tone={statusTone[status]} className="w-24 shrink-0 justify-center" title={line.error ?? undefined}>
                  {status === "running" && state ? `${state.progress}%` : status}
                </Badge>
              )}
              {line.overrun && <Badge tone="warning">overrun</Badge>}
              {line.job_id && quality?.[line.job_id] && (
                <QualityBadge summary={quality[line.job_id]} onOpen={onReview && (() => onReview(line))} />
              )}
              {editable && (
                <span className="flex shrink-0 gap-1">
                  <Button size="icon" variant="ghost" aria-label={`Play line ${line.index}`} disabled={!line.generated_id} onClick={() => play(line)}>
                    <Play className="h-4 w-4" />
                  </Button>
                  <Button size="icon" variant="ghost" aria-label={`Edit line ${line.index}`} onClick={() => setEditing({ index: line.index, text: line.text })}>
                    <Pencil className="h-4 w-4" />
                  </Button>
                  <Button size="icon" variant="ghost" aria-label={`Regenerate line ${line.index}`} onClick={() => onRegenerate?.(line.index)}>
                    <RefreshCw className="h-4 w-4" />
                  </Button>
                </span>
              )}
            </div>
          );
        })}
      </div>
    </div>
  );
}
