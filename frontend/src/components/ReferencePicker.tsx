import { Check, FileAudio } from "lucide-react";
import { useEffect, useState } from "react";
import { ListAudio, ListGenerated } from "../bridge";
import { referenceFromAudio, referenceFromGenerated, type ReferenceItem } from "../lib/generated";
import { pageCount, pageSlice } from "../lib/pager";
import { cn } from "../lib/utils";
import { Pager } from "./Pager";
import { Button } from "./ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "./ui/dialog";
import { Input } from "./ui/input";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "./ui/tabs";

const perPage = 4;

function ItemList({
  items,
  selected,
  onToggle,
  empty,
  page,
  onPage,
}: {
  items: ReferenceItem[];
  selected: ReferenceItem[];
  onToggle: (item: ReferenceItem) => void;
  empty: string;
  page: number;
  onPage: (p: number) => void;
}) {
  if (items.length === 0) return <p className="py-6 text-center text-sm text-slate-400">{empty}</p>;
  return (
    <>
      <ul className="grid gap-2">
        {pageSlice(items, page, perPage).map((item) => {
          const on = selected.some((s) => s.source === item.source && s.id === item.id);
          return (
            <li key={item.id}>
              <button
                type="button"
                aria-pressed={on}
                onClick={() => onToggle(item)}
                className={cn(
                  "flex w-full items-center gap-3 rounded-md border px-3 py-2 text-left text-sm transition-colors",
                  "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent",
                  on ? "border-accent bg-accent/10" : "border-slate-700 hover:bg-slate-800",
                )}
              >
                <FileAudio className="h-4 w-4 shrink-0 text-slate-400" aria-hidden />
                <span className="min-w-0 flex-1 truncate">{item.name}</span>
                {on && <Check className="h-4 w-4 text-accent" aria-label="Selected" />}
              </button>
            </li>
          );
        })}
      </ul>
      <Pager page={page} pages={pageCount(items.length, perPage)} onPage={onPage} />
    </>
  );
}

// Picks reference recordings from the project's library and its generated audio.
export function ReferencePicker({
  projectId,
  open,
  onOpenChange,
  onAdd,
}: {
  projectId: string;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onAdd: (items: ReferenceItem[]) => void;
}) {
  const [library, setLibrary] = useState<ReferenceItem[]>([]);
  const [generated, setGenerated] = useState<ReferenceItem[]>([]);
  const [search, setSearch] = useState("");
  const [selected, setSelected] = useState<ReferenceItem[]>([]);
  const [libraryPage, setLibraryPage] = useState(1);
  const [generatedPage, setGeneratedPage] = useState(1);

  const reset = () => {
    setSearch("");
    setSelected([]);
    setLibraryPage(1);
    setGeneratedPage(1);
  };

  useEffect(() => {
    if (!open) return;
    setLibraryPage(1);
    setGeneratedPage(1);
    Promise.allSettled([ListAudio(projectId), ListGenerated(projectId)]).then(([a, g]) => {
      if (a.status === "fulfilled") setLibrary((a.value ?? []).map(referenceFromAudio));
      else console.error("load library audio:", a.reason);
      if (g.status === "fulfilled") setGenerated((g.value ?? []).map(referenceFromGenerated));
      else console.error("load generated audio:", g.reason);
    });
  }, [open, projectId]);

  const needle = search.toLowerCase();
  const match = (i: ReferenceItem) => i.name.toLowerCase().includes(needle);
  const toggle = (item: ReferenceItem) =>
    setSelected((sel) =>
      sel.some((s) => s.source === item.source && s.id === item.id)
        ? sel.filter((s) => !(s.source === item.source && s.id === item.id))
        : [...sel, item],
    );

  const close = () => {
    reset();
    onOpenChange(false);
  };

  return (
    <Dialog open={open} onOpenChange={(o) => (o ? onOpenChange(true) : close())}>
      <DialogContent className="max-w-xl">
        <DialogHeader>
          <DialogTitle>Select Reference Audio</DialogTitle>
          <DialogDescription>Choose one or more audio files as reference for voice cloning.</DialogDescription>
        </DialogHeader>
        <Input
          aria-label="Search audio"
          placeholder="Search audio..."
          value={search}
          onChange={(e) => {
            setSearch(e.target.value);
            setLibraryPage(1);
            setGeneratedPage(1);
          }}
        />
        <Tabs defaultValue="library">
          <TabsList>
            <TabsTrigger value="library">Library</TabsTrigger>
            <TabsTrigger value="generated">Generated</TabsTrigger>
          </TabsList>
          <TabsContent value="library">
            <ItemList items={library.filter(match)} selected={selected} onToggle={toggle} empty="No library audio found."
              page={libraryPage} onPage={setLibraryPage} />
          </TabsContent>
          <TabsContent value="generated">
            <ItemList items={generated.filter(match)} selected={selected} onToggle={toggle} empty="No generated audio found."
              page={generatedPage} onPage={setGeneratedPage} />
          </TabsContent>
        </Tabs>
        <DialogFooter>
          <Button variant="outline" onClick={close}>
            Cancel
          </Button>
          <Button
            onClick={() => {
              const chosen = selected;
              reset();
              onOpenChange(false);
              onAdd(chosen);
            }}
          >
            Add Reference
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
