import { Merge, Scissors } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { Button } from "../../components/ui/button";
import { Input } from "../../components/ui/input";
import { Textarea } from "../../components/ui/textarea";
import { toast } from "../../components/ui/toaster";
import { cn } from "../../lib/utils";
import { type BookChapter, GetBookChapter, MergeBookChapters, SplitBookChapter, UpdateBookChapter, type Book } from "./booksBridge";
import { paragraphAt, textRuns } from "./chapterList";

// One chapter at a time: its text as it will be spoken (chunk edges marked, the lexicon's matches
// highlighted), or as an editable text; its title, skip, split and merge.
export function ChapterEditor({
  chapterId,
  next,
  lexiconVersion,
  onBookChanged,
  onChapterChanged,
}: {
  chapterId: string;
  next: BookChapter | null;
  lexiconVersion: number;
  onBookChanged: (b: Book) => void;
  onChapterChanged: () => void;
}) {
  const [chapter, setChapter] = useState<BookChapter | null>(null);
  const [editing, setEditing] = useState(false);
  const [title, setTitle] = useState("");
  const [text, setText] = useState("");
  const area = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    let live = true;
    setEditing(false);
    GetBookChapter(chapterId).then(
      (c) => {
        if (!live) return;
        setChapter(c);
        setTitle(c.title);
        setText(c.text ?? "");
      },
      (e) => toast.error(String(e)),
    );
    return () => {
      live = false;
    };
  }, [chapterId, lexiconVersion]);

  const runs = useMemo(
    () => (chapter?.text ? textRuns(chapter.text.length, chapter.chunks ?? [], chapter.lexicon_matches ?? []) : []),
    [chapter],
  );
  if (!chapter) return <p className="text-sm text-slate-500">Loading chapter…</p>;
  const shown = chapter.text ?? "";

  const save = async () => {
    try {
      const c = await UpdateBookChapter(chapter.id, { title, text });
      setChapter(c);
      setEditing(false);
      onChapterChanged();
    } catch (e) {
      toast.error(String(e));
    }
  };
  const toggleSkip = async () => {
    try {
      setChapter(await UpdateBookChapter(chapter.id, { skip: !chapter.skip }));
      onChapterChanged();
    } catch (e) {
      toast.error(String(e));
    }
  };
  const split = async () => {
    const at = paragraphAt(text, area.current?.selectionStart ?? 0);
    try {
      onBookChanged(await SplitBookChapter(chapter.id, Math.max(1, at)));
    } catch (e) {
      toast.error(String(e));
    }
  };
  const merge = async () => {
    if (!next) return;
    try {
      onBookChanged(await MergeBookChapters(chapter.id, next.id));
      setChapter(await GetBookChapter(chapter.id));
    } catch (e) {
      toast.error(String(e));
    }
  };

  return (
    <div className="space-y-3" data-testid="chapter-editor">
      <div className="flex flex-wrap items-center gap-2">
        <Input aria-label="Chapter title" value={title} onChange={(e) => setTitle(e.target.value)} disabled={!editing} className="max-w-md" />
        {editing ? (
          <>
            <Button size="sm" onClick={() => void save()}>
              Save
            </Button>
            <Button size="sm" variant="ghost" onClick={() => { setEditing(false); setText(shown); setTitle(chapter.title); }}>
              Cancel
            </Button>
            <Button size="sm" variant="outline" onClick={() => void split()} title="Split before the paragraph the cursor is in">
              <Scissors className="h-4 w-4" /> Split here
            </Button>
          </>
        ) : (
          <Button size="sm" variant="outline" onClick={() => setEditing(true)}>
            Edit
          </Button>
        )}
        <Button size="sm" variant="outline" onClick={() => void toggleSkip()}>
          {chapter.skip ? "Include" : "Skip"}
        </Button>
        <Button size="sm" variant="outline" disabled={!next} onClick={() => void merge()} title="Merge with the next chapter">
          <Merge className="h-4 w-4" /> Merge next
        </Button>
        <span className="text-xs text-slate-500">
          {chapter.chunks?.length ?? 0} chunks · {chapter.lexicon_matches?.length ?? 0} lexicon matches
        </span>
      </div>
      {editing ? (
        <Textarea ref={area} aria-label="Chapter text" value={text} onChange={(e) => setText(e.target.value)} className="h-96 font-serif" />
      ) : (
        <div aria-label="Chapter as spoken" className="h-96 overflow-y-auto whitespace-pre-wrap rounded-md border border-slate-800 p-3 font-serif text-sm leading-relaxed">
          {runs.map((r) => (
            <span
              key={r.start}
              data-chunk={r.chunk}
              className={cn(
                r.chunkStart && r.chunk > 0 && "border-l-2 border-accent/70 pl-0.5",
                r.chunk >= 0 && r.chunk % 2 === 1 && "bg-slate-800/40",
                r.match && "rounded bg-amber-700/50 text-amber-100",
              )}
            >
              {shown.slice(r.start, r.end)}
            </span>
          ))}
        </div>
      )}
    </div>
  );
}
