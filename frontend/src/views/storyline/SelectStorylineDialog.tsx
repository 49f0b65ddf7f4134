import { useState } from "react";
import { Pager } from "../../components/Pager";
import { Button } from "../../components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "../../components/ui/dialog";
import { pageCount, pageSlice } from "../../lib/pager";
import type { StorylineEntry } from "./timeline";

const STORYLINES_PER_PAGE = 4;

export function SelectStorylineDialog({
  open,
  onOpenChange,
  storylines,
  activeId,
  onChoose,
}: {
  open: boolean;
  onOpenChange: (v: boolean) => void;
  storylines: StorylineEntry[];
  activeId: string | null;
  onChoose: (s: StorylineEntry) => void;
}) {
  const [page, setPage] = useState(1);
  const pages = pageCount(storylines.length, STORYLINES_PER_PAGE);
  const current = Math.min(page, pages);
  return (
    <Dialog open={open} onOpenChange={(v) => (onOpenChange(v), v && setPage(1))}>
      <DialogContent className="max-w-md">
        <DialogHeader>
          <DialogTitle>Select Storyline</DialogTitle>
          <DialogDescription>Choose the storyline to edit.</DialogDescription>
        </DialogHeader>
        {storylines.length === 0 ? (
          <p className="text-sm text-slate-400">No storylines yet</p>
        ) : (
          <ul className="flex flex-col gap-2">
            {pageSlice(storylines, current, STORYLINES_PER_PAGE).map((s) => (
              <li key={s.id}>
                <Button variant={s.id === activeId ? "secondary" : "outline"} className="w-full justify-between" aria-current={s.id === activeId ? "true" : undefined} onClick={() => onChoose(s)}>
                  <span className="truncate">{s.name || "Untitled Storyline"}</span>
                  {s.id === activeId && <span className="text-xs text-accent">Active</span>}
                </Button>
              </li>
            ))}
          </ul>
        )}
        <Pager page={current} pages={pages} onPage={setPage} />
      </DialogContent>
    </Dialog>
  );
}
