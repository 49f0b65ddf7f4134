import { BookOpen, FileUp, ImagePlus, Trash2 } from "lucide-react";
import { type DragEvent, useCallback, useEffect, useEffectEvent, useRef, useState } from "react";
import { useParams } from "react-router";
import { ListVoices, onEvent, type Voice } from "../../bridge";
import { Button } from "../../components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "../../components/ui/card";
import { Input } from "../../components/ui/input";
import { SelectMenu } from "../../components/ui/select-menu";
import { Textarea } from "../../components/ui/textarea";
import { toast } from "../../components/ui/toaster";
import { useSamplePlayer } from "../../components/useSamplePlayer";
import { cn } from "../../lib/utils";
import {
  type Book,
  type BookChapter,
  type BookExportProgress,
  type BookReport,
  CreateBook,
  DeleteBook,
  ExportBook,
  GetBook,
  GetBookReport,
  ImportBook,
  ImportBookData,
  ImportBookFile,
  ListBooks,
  RenderBook,
  SetBookCover,
  SetBookVoice,
} from "./booksBridge";
import { ChapterEditor } from "./ChapterEditor";
import { ChapterList } from "./ChapterList";
import { ExportProgress, ExportReport } from "./ExportReport";
import { chaptersToRender, clock, totals } from "./chapterList";
import { LexiconTable } from "./LexiconTable";

const manuscript = /\.(epub|txt|md|markdown|html?|xhtml|docx|odt)$/i;
const maxDroppedBytes = 12 * 1024 * 1024;
// Job events come in bursts while a book renders; the book is read again once they settle.
const RELOAD_DELAY_MS = 400;

function base64Of(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result).replace(/^data:[^,]*,/, ""));
    r.onerror = () => reject(r.error?.message ?? "the file cannot be read");
    r.readAsDataURL(file);
  });
}

function voiceName(voice: Record<string, unknown> | null, library: Voice[]): string {
  if (!voice) return "No narrator";
  const id = voice.voice_id;
  if (typeof id === "string") return library.find((v) => v.id === id)?.name ?? String(voice.name ?? id);
  return `${String(voice.mode)} voice${voice.speaker ? ` (${String(voice.speaker)})` : ""}`;
}

export default function BooksPage() {
  const { id: projectId = "" } = useParams();
  const [books, setBooks] = useState<Book[]>([]);
  const [book, setBook] = useState<Book | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [library, setLibrary] = useState<Voice[]>([]);
  const [dragging, setDragging] = useState(false);
  const [busy, setBusy] = useState(false);
  const [pasteTitle, setPasteTitle] = useState("");
  const [pasteText, setPasteText] = useState("");
  const [format, setFormat] = useState("m4b");
  const [preset, setPreset] = useState("none");
  const [report, setReport] = useState<BookReport | null>(null);
  // Set while an export runs: null until its first step is heard.
  const [exporting, setExporting] = useState<{ progress: BookExportProgress | null } | null>(null);
  const [lexiconVersion, setLexiconVersion] = useState(0);
  const samples = useSamplePlayer();

  const open = useCallback(async (id: string) => {
    try {
      setBook(await GetBook(id));
      // The book is read again as its jobs move: its report stays until another book opens.
      setReport((r) => (r?.book_id === id ? r : null));
    } catch (e) {
      toast.error(String(e));
    }
  }, []);

  const loadList = useCallback(async () => {
    try {
      const list = (await ListBooks(projectId)) ?? [];
      setBooks(list);
      return list;
    } catch (e) {
      toast.error(String(e));
      return [];
    }
  }, [projectId]);

  useEffect(() => {
    setBook(null);
    setSelected(null);
    void loadList().then((list) => list[0] && void open(list[0].id));
    ListVoices().then((v) => setLibrary(v ?? []), (e) => console.error("list voices:", e));
  }, [loadList, open]);

  const imported = async (b: Book | null) => {
    if (!b) return;
    for (const w of b.warnings) toast.warning(w);
    toast.success(`Imported "${b.title}": ${b.chapter_count} chapter${b.chapter_count === 1 ? "" : "s"}`);
    setBook(b);
    setSelected(null);
    await loadList();
  };
  const importing = async (work: () => Promise<Book | null>) => {
    setBusy(true);
    try {
      await imported(await work());
    } catch (e) {
      toast.error(String(e));
    } finally {
      setBusy(false);
    }
  };

  // Files dropped on the window arrive as paths from the shell; on a browser page, as bytes.
  const onPaths = useEffectEvent((paths: string[]) => {
    for (const p of paths.filter((p) => manuscript.test(p))) void importing(() => ImportBookFile(projectId, p));
  });
  useEffect(() => onEvent<{ paths?: string[] }>("files-dropped", (p) => p?.paths?.length && onPaths(p.paths)), []);
  const onDrop = (e: DragEvent<HTMLDivElement>) => {
    e.preventDefault();
    setDragging(false);
    for (const f of Array.from(e.dataTransfer.files)) {
      if (!manuscript.test(f.name)) {
        toast.error(`${f.name}: not a manuscript (EPUB, DOCX, ODT, HTML, Markdown or text)`);
        continue;
      }
      // The bytes cross one bound call as Base64, whose body the bridge takes up to 16 MiB.
      if (f.size > maxDroppedBytes) {
        toast.error(`${f.name}: too large to drop on a browser page; use "Open a manuscript"`);
        continue;
      }
      void importing(async () => ImportBookData(projectId, f.name, await base64Of(f)));
    }
  };

  // The open book follows its jobs.
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const onJob = useEffectEvent(() => {
    if (!book) return;
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => void open(book.id), RELOAD_DELAY_MS);
  });
  useEffect(() => {
    const stop = onEvent("job_event", () => onJob());
    return () => {
      stop();
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);

  const onExportProgress = useEffectEvent((p: BookExportProgress) => {
    if (book && p.book_id === book.id) setExporting((e) => (e ? { progress: p } : e));
  });
  useEffect(() => onEvent<BookExportProgress>("book_export_progress", (p) => p && onExportProgress(p)), []);

  const chapters = book?.chapters ?? [];
  const t = totals(chapters);
  const selectedIndex = chapters.findIndex((c) => c.id === selected);
  const narratorId = typeof book?.voice?.voice_id === "string" ? (book.voice.voice_id as string) : "";
  const narrator = library.find((v) => v.id === narratorId) ?? null;

  const act = async (what: () => Promise<unknown>) => {
    try {
      await what();
    } catch (e) {
      toast.error(String(e));
    }
  };
  const exportBook = (bookId: string) =>
    act(async () => {
      setExporting({ progress: null });
      try {
        const r = await ExportBook(bookId, { format, preset });
        if (!r) return;
        setReport(r);
        if (r.written) toast.success(`Exported to ${r.output}`);
        else toast.error("Nothing was written: see the report");
      } finally {
        setExporting(null);
      }
    });
  const render = (ids: string[]) =>
    act(async () => {
      if (!book) return;
      const jobs = (await RenderBook(book.id, ids)) ?? [];
      toast.success(jobs.length ? `${jobs.length} chapter${jobs.length === 1 ? "" : "s"} queued` : "Nothing to render");
      await open(book.id);
    });

  return (
    <div className="space-y-4 p-6" data-testid="books-page">
      <div className="flex items-center gap-3">
        <BookOpen className="h-6 w-6 text-accent" />
        <h1 className="text-xl font-semibold">Books</h1>
        <div className="ml-auto flex items-center gap-2">
          <SelectMenu
            label="Open book"
            value={book?.id ?? ""}
            options={books.map((b) => ({ value: b.id, label: b.title }))}
            onChange={(id) => void open(id)}
            className="w-64"
          />
        </div>
      </div>

      <div
        data-testid="book-drop"
        onDragOver={(e) => {
          e.preventDefault();
          setDragging(true);
        }}
        onDragLeave={() => setDragging(false)}
        onDrop={onDrop}
        className={cn(
          "flex flex-wrap items-center gap-3 rounded-lg border border-dashed p-4 text-sm",
          dragging ? "border-accent bg-accent/10" : "border-slate-700",
        )}
      >
        <FileUp className="h-5 w-5 text-slate-400" />
        <span className="text-slate-400">Drop an EPUB, DOCX, ODT, HTML, Markdown or text file here, or</span>
        <Button size="sm" disabled={busy} onClick={() => void importing(() => ImportBook(projectId))}>
          Open a manuscript
        </Button>
        <details className="w-full">
          <summary className="cursor-pointer text-slate-400">or paste the text</summary>
          <div className="mt-2 space-y-2">
            <Input aria-label="Book title" placeholder="Title" value={pasteTitle} onChange={(e) => setPasteTitle(e.target.value)} />
            <Textarea aria-label="Book text" placeholder={"Chapter 1\n\nIt was…"} value={pasteText} onChange={(e) => setPasteText(e.target.value)} className="h-32" />
            <Button size="sm" disabled={busy || !pasteTitle.trim() || !pasteText.trim()} onClick={() => void importing(() => CreateBook(projectId, pasteTitle, pasteText))}>
              Create book
            </Button>
          </div>
        </details>
      </div>

      {book && (
        <Card>
          <CardHeader>
            <div className="flex items-start gap-4">
              {book.cover_url ? (
                <img src={book.cover_url} alt="Cover" className="h-28 w-20 rounded object-cover" />
              ) : (
                <div className="flex h-28 w-20 items-center justify-center rounded bg-slate-800 text-xs text-slate-500">No cover</div>
              )}
              <div className="min-w-0 flex-1 space-y-1">
                <CardTitle data-testid="book-title">{book.title}</CardTitle>
                <p className="text-sm text-slate-400">
                  {[book.author, book.year, book.language].filter(Boolean).join(" · ")}
                </p>
                <p className="text-xs text-slate-500">
                  {chapters.length} chapter{chapters.length === 1 ? "" : "s"} · {t.characters.toLocaleString()} characters · about {clock(t.seconds)} · {t.rendered} rendered
                  {t.busy ? ` · ${t.busy} under way` : ""}
                  {book.progress !== undefined ? ` · ${book.progress} % done` : ""}
                </p>
              </div>
              <div className="flex gap-2">
                <Button size="sm" variant="outline" onClick={() => void act(async () => { const b = await SetBookCover(book.id); if (b) setBook(b); })}>
                  <ImagePlus className="h-4 w-4" /> Cover
                </Button>
                <Button
                  size="sm"
                  variant="destructive"
                  onClick={() =>
                    void act(async () => {
                      await DeleteBook(book.id);
                      setBook(null);
                      const list = await loadList();
                      if (list[0]) await open(list[0].id);
                    })
                  }
                >
                  <Trash2 className="h-4 w-4" /> Delete
                </Button>
              </div>
            </div>
          </CardHeader>
          <CardContent className="space-y-4">
            <div className="flex flex-wrap items-center gap-2">
              <span className="text-sm text-slate-400">Narrator</span>
              <SelectMenu
                label="Narrator"
                value={narratorId}
                options={[{ value: "", label: voiceName(book.voice, library) }, ...library.map((v) => ({ value: v.id, label: `${v.name} (${v.mode})` }))]}
                onChange={(id) =>
                  void act(async () => {
                    await SetBookVoice(book.id, id ? { voice_id: id } : null);
                    await open(book.id);
                  })
                }
                className="w-72"
              />
              <Button size="sm" variant="outline" disabled={!narrator?.sample_url} onClick={() => narrator?.sample_url && samples.toggle(narrator.id, narrator.sample_url)}>
                {samples.playing === narrator?.id ? "Stop" : "Preview"}
              </Button>
              <div className="ml-auto flex flex-wrap gap-2">
                <Button size="sm" onClick={() => void render([])}>
                  Render all
                </Button>
                <Button size="sm" variant="secondary" onClick={() => void render(chaptersToRender(chapters))}>
                  Render changed
                </Button>
                <Button size="sm" variant="secondary" disabled={!selected} onClick={() => selected && void render([selected])}>
                  Render one
                </Button>
              </div>
            </div>

            <ChapterList
              chapters={chapters}
              selectedId={selected}
              onSelect={setSelected}
              playing={samples.playing}
              onPlay={(c: BookChapter) => c.audio_url && samples.toggle(c.id, c.audio_url)}
            />

            {selected && selectedIndex >= 0 && (
              <ChapterEditor
                key={selected}
                chapterId={selected}
                next={chapters[selectedIndex + 1] ?? null}
                lexiconVersion={lexiconVersion}
                onBookChanged={setBook}
                onChapterChanged={() => void open(book.id)}
              />
            )}

            <div className="flex flex-wrap items-center gap-2 border-t border-slate-800 pt-4">
              <span className="text-sm text-slate-400">Export</span>
              <SelectMenu
                label="Export format"
                value={format}
                options={[
                  { value: "m4b", label: "M4B audiobook" },
                  { value: "mp3", label: "MP3 per chapter" },
                  { value: "flac", label: "FLAC per chapter" },
                  { value: "wav", label: "WAV per chapter" },
                ]}
                onChange={setFormat}
                className="w-48"
              />
              <SelectMenu
                label="Levels preset"
                value={preset}
                options={[
                  { value: "none", label: "Levels as generated" },
                  { value: "acx", label: "ACX levels" },
                  { value: "podcast", label: "Podcast (-16 LUFS)" },
                ]}
                onChange={setPreset}
                className="w-48"
              />
              <Button size="sm" disabled={exporting !== null} onClick={() => void exportBook(book.id)}>
                Export
              </Button>
              <Button size="sm" variant="outline" onClick={() => void act(async () => setReport(await GetBookReport(book.id)))}>
                Report
              </Button>
              <p className="w-full text-xs text-slate-500">
                A preset sets levels and formats, not a store's permission: some stores accept generated narration only with their own
                authorisation, and the files' tags say that the voice is generated.
              </p>
            </div>
            {exporting && <ExportProgress progress={exporting.progress} />}
            {report !== null && <ExportReport report={report} />}
          </CardContent>
        </Card>
      )}

      <Card>
        <CardHeader>
          <CardTitle>Pronunciation lexicon</CardTitle>
        </CardHeader>
        <CardContent>
          <LexiconTable projectId={projectId} bookId={book?.id ?? null} onSaved={() => setLexiconVersion((v) => v + 1)} />
        </CardContent>
      </Card>
    </div>
  );
}
