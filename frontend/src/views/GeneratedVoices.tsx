import { Trash2 } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useParams } from "react-router";
import {
  DeleteGenerated,
  DownloadGenerated,
  GetGeneratedOverview,
  GetQualitySummaries,
  ListGenerated,
  type GeneratedOverview,
  type QualitySummary,
} from "../bridge";
import { AudioPlayer } from "../components/AudioPlayer";
import { ConfirmDialog, type ConfirmRequest } from "../components/ConfirmDialog";
import { KeepVoiceButton } from "../components/KeepVoiceButton";
import { Pager } from "../components/Pager";
import { QualityBadge } from "../components/quality/QualityBadge";
import { ReviewPanel } from "../components/quality/ReviewPanel";
import { Dialog, DialogContent, DialogTitle } from "../components/ui/dialog";
import { Card, CardContent, CardHeader, CardTitle } from "../components/ui/card";
import { IconButton } from "../components/ui/icon-button";
import { toast } from "../components/ui/toaster";
import { mapGenerated, type GeneratedItem } from "../lib/generated";
import { pageCount, pageSlice } from "../lib/pager";
import type { ExportFormat } from "../lib/exportFormats";
import { DownloadMenu } from "./ReferenceLibrary";

const perPage = 6;

function Figure({ label, value }: { label: string; value: string | number }) {
  return (
    <div className="rounded-lg border border-slate-800 bg-surface p-4">
      <div className="text-xs text-slate-400">{label}</div>
      <div className="mt-1 truncate text-xl font-semibold" aria-label={label}>
        {value}
      </div>
    </div>
  );
}

// The text a take speaks: three lines, and the rest when the user asks for it. The toggle
// appears only when the text is really cut, which depends on the card's width.
function SpokenText({ text, name }: { text: string; name: string }) {
  const ref = useRef<HTMLParagraphElement>(null);
  const [open, setOpen] = useState(false);
  const [cut, setCut] = useState(false);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || open) return;
    const measure = () => setCut(el.scrollHeight > el.clientHeight + 1);
    measure();
    const watch = new ResizeObserver(measure);
    watch.observe(el);
    return () => watch.disconnect();
  }, [text, open]);

  return (
    <div className="space-y-1">
      <p
        ref={ref}
        aria-label={`Text of ${name}`}
        className={`whitespace-pre-wrap break-words text-sm text-slate-300 ${open ? "" : "line-clamp-3"}`}
      >
        {text}
      </p>
      {(cut || open) && (
        <button
          type="button"
          className="text-xs font-medium text-accent hover:underline"
          aria-expanded={open}
          onClick={() => setOpen((o) => !o)}
        >
          {open ? "Show less" : "Show more"}
        </button>
      )}
    </div>
  );
}

export default function GeneratedVoices() {
  const { id = "" } = useParams();
  const [items, setItems] = useState<GeneratedItem[]>([]);
  const [overview, setOverview] = useState<GeneratedOverview | null>(null);
  const [page, setPage] = useState(1);
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const [quality, setQuality] = useState<Record<string, QualitySummary>>({});
  const [review, setReview] = useState<GeneratedItem | null>(null);

  const load = useCallback(() => {
    ListGenerated(id).then(
      (list) => setItems((list ?? []).map(mapGenerated)),
      (e) => {
        console.error("load generated audio:", e);
        setItems([]);
      },
    );
    GetQualitySummaries(id).then(
      (q) => setQuality(q ?? {}),
      (e) => {
        console.error("load quality summaries:", e);
        setQuality({});
      },
    );
    GetGeneratedOverview(id).then(setOverview, (e) => {
      console.error("load generated overview:", e);
      setOverview(null);
    });
  }, [id]);

  useEffect(() => {
    setPage(1);
    load();
  }, [load]);

  const remove = (g: GeneratedItem) =>
    setConfirm({
      title: `Delete audio "${g.name}"?`,
      description: "This generated audio will be permanently deleted and cannot be recovered.",
      action: async () => {
        try {
          await DeleteGenerated(g.id);
          setItems((list) => list.filter((x) => x.id !== g.id));
          toast.success("Generated audio deleted");
        } catch (e) {
          console.error("delete generated audio:", e);
          toast.error("Delete failed");
        }
      },
    });

  const download = async (g: GeneratedItem, format: ExportFormat) => {
    try {
      await DownloadGenerated(g.id, format);
    } catch (e) {
      console.error("download generated audio:", e);
      toast.error("Download failed");
    }
  };

  const pages = pageCount(items.length, perPage);
  const current = Math.min(page, pages);

  return (
    <section aria-labelledby="generated-title" className="mx-auto max-w-6xl space-y-6">
      <h1 id="generated-title" className="text-2xl font-semibold">
        Generated Voices
      </h1>
      <Card>
        <CardHeader>
          <CardTitle>Generated Audio</CardTitle>
        </CardHeader>
        <CardContent className="grid grid-cols-1 gap-3 sm:grid-cols-3">
          <Figure label="Generated Files" value={items.length} />
          <Figure label="Last Generated" value={overview?.last_generated || "—"} />
          <Figure label="Latest Model" value={overview?.latest_model ? overview.latest_model.toUpperCase() : "—"} />
        </CardContent>
      </Card>
      <Card>
        <CardHeader>
          <CardTitle>Generated Files</CardTitle>
        </CardHeader>
        <CardContent>
          {items.length === 0 ? (
            <p className="py-8 text-center text-sm text-slate-400">No generated audio yet</p>
          ) : (
            <ul className="grid grid-cols-1 gap-3 lg:grid-cols-2" aria-label="Generated files">
              {pageSlice(items, current, perPage).map((g) => (
                <li key={g.id} className="space-y-3 rounded-lg border border-slate-800 bg-surface p-3">
                  <div className="flex items-start gap-2">
                    <div className="min-w-0 flex-1">
                      <div className="truncate text-sm font-medium">{g.name}</div>
                      <div className="flex items-center gap-2 text-xs text-slate-400">
                        {g.model} • {g.created}
                        <QualityBadge summary={quality[g.jobId]} onOpen={() => setReview(g)} />
                      </div>
                    </div>
                    <DownloadMenu name={g.name} onFormat={(f) => download(g, f)} />
                    <IconButton label={`Delete ${g.name}`} className="hover:text-red-400" onClick={() => remove(g)}>
                      <Trash2 className="h-4 w-4" />
                    </IconButton>
                  </div>
                  <AudioPlayer url={g.url} label={g.name} />
                  {g.text && <SpokenText text={g.text} name={g.name} />}
                  {g.model === "qwen_design" && <KeepVoiceButton generatedId={g.id} suggestedName={g.name} />}
                </li>
              ))}
            </ul>
          )}
          <Pager page={current} pages={pages} onPage={setPage} />
        </CardContent>
      </Card>
      <ConfirmDialog request={confirm} onClose={() => setConfirm(null)} />
      <Dialog open={review !== null} onOpenChange={(open) => !open && setReview(null)}>
        <DialogContent className="max-w-3xl">
          <DialogTitle>Review “{review?.name}”</DialogTitle>
          {review && <ReviewPanel jobId={review.jobId} takeUrl={review.url} onChanged={load} />}
        </DialogContent>
      </Dialog>
    </section>
  );
}
