import { Download, FileAudio, Mic, Scissors, Trash2, Upload } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useParams } from "react-router";
import {
  AnalyzeAudio,
  type AudioBadge,
  DeleteAudio,
  DownloadAudio,
  GetProjectDatasetStats,
  ListAudio,
  OpenAudioFilesDialog,
  UploadAudio,
  onEvent,
  uploadDroppedFile,
  type AudioRecord,
  type ProjectDatasetStats,
} from "../bridge";
import { AudioPlayer } from "../components/AudioPlayer";
import { ConfirmDialog, type ConfirmRequest } from "../components/ConfirmDialog";
import { Pager } from "../components/Pager";
import { ReferenceBadges } from "../components/recording/badges";
import { Recorder } from "../components/recording/Recorder";
import { ReferenceEditor } from "../components/recording/ReferenceEditor";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../components/ui/card";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger } from "../components/ui/dropdown-menu";
import { type ExportFormat, exportFormats } from "../lib/exportFormats";
import { IconButton } from "../components/ui/icon-button";
import { toast } from "../components/ui/toaster";
import { dropRefusal } from "../lib/drops";
import { formatDuration } from "../lib/format";
import { audioUrl } from "../lib/generated";
import { pageCount, pageSlice } from "../lib/pager";
import { cn } from "../lib/utils";

const perPage = 6;
const noStats: ProjectDatasetStats = { audio_files: 0, dataset_duration: 0, avg_duration: 0 };

function Figure({ label, value }: { label: string; value: string | number }) {
  return (
    <div className="rounded-lg border border-slate-800 bg-surface p-4">
      <div className="text-xs text-slate-400">{label}</div>
      <div className="mt-1 text-2xl font-semibold" aria-label={label}>
        {value}
      </div>
    </div>
  );
}

export function DownloadMenu({ name, onFormat }: { name: string; onFormat: (format: ExportFormat) => void }) {
  return (
    <DropdownMenu>
      <DropdownMenuTrigger asChild>
        <IconButton label={`Download ${name}`}>
          <Download className="h-4 w-4" />
        </IconButton>
      </DropdownMenuTrigger>
      <DropdownMenuContent>
        {exportFormats.map(({ format, name }) => (
          <DropdownMenuItem key={format} onSelect={() => onFormat(format)}>
            Download as {name}
          </DropdownMenuItem>
        ))}
      </DropdownMenuContent>
    </DropdownMenu>
  );
}

interface DroppedPaths {
  paths?: string[];
}

export default function ReferenceLibrary() {
  const { id = "" } = useParams();
  const [items, setItems] = useState<AudioRecord[]>([]);
  const [stats, setStats] = useState<ProjectDatasetStats>(noStats);
  const [page, setPage] = useState(1);
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const [dragging, setDragging] = useState(false);
  const [busy, setBusy] = useState(false);
  const [recording, setRecording] = useState(false);
  const [editing, setEditing] = useState<AudioRecord | null>(null);
  // What each shown recording lacks as a reference, read once per recording.
  const [badges, setBadges] = useState<ReadonlyMap<string, AudioBadge[]>>(new Map());
  const asked = useRef(new Set<string>());
  const projectRef = useRef(id);
  projectRef.current = id;

  const load = useCallback(() => {
    ListAudio(id).then(
      (list) => setItems(list ?? []),
      (e) => {
        console.error("load audio:", e);
        setItems([]);
      },
    );
    GetProjectDatasetStats(id).then(
      (s) => setStats(s ?? noStats),
      (e) => {
        console.error("load dataset figures:", e);
        setStats(noStats);
      },
    );
  }, [id]);

  useEffect(() => {
    setPage(1);
    load();
  }, [load]);

  const uploadPaths = useCallback(
    async (paths: string[]) => {
      setBusy(true);
      for (const p of paths) {
        try {
          await UploadAudio(projectRef.current, p);
        } catch (e) {
          console.error(`upload ${p}:`, e);
        }
      }
      setBusy(false);
      load();
    },
    [load],
  );

  const pick = async () => {
    try {
      const paths = await OpenAudioFilesDialog();
      if (paths && paths.length > 0) await uploadPaths(paths);
    } catch (e) {
      console.error("choose audio files:", e);
    }
  };

  // Files dropped on the window arrive as paths from the shell.
  useEffect(() => onEvent<DroppedPaths>("files-dropped", (p) => p?.paths?.length && void uploadPaths(p.paths)), [uploadPaths]);

  // Files dropped on a browser page arrive as bytes.
  useEffect(() => {
    const over = (e: DragEvent) => {
      if (!e.dataTransfer?.types.includes("Files")) return;
      e.preventDefault();
      setDragging(true);
    };
    const leave = (e: DragEvent) => {
      if (e.relatedTarget === null) setDragging(false);
    };
    const drop = async (e: DragEvent) => {
      if (!e.dataTransfer?.types.includes("Files")) return;
      e.preventDefault();
      setDragging(false);
      const files = Array.from(e.dataTransfer.files ?? []);
      if (files.length === 0) return;
      setBusy(true);
      for (const f of files) {
        const refusal = dropRefusal(f.name, f.size);
        if (refusal) {
          toast.error(refusal);
          continue;
        }
        try {
          await uploadDroppedFile(projectRef.current, f);
        } catch (err) {
          // The back-end's refusal names the file and the reason ("not an audio file: notes.wav").
          console.error(`upload ${f.name}:`, err);
          toast.error(typeof err === "string" ? err.replace(/^upload: /, "Refused ") : `Upload failed: ${f.name}`);
        }
      }
      setBusy(false);
      load();
    };
    window.addEventListener("dragover", over);
    window.addEventListener("dragleave", leave);
    window.addEventListener("drop", drop);
    return () => {
      window.removeEventListener("dragover", over);
      window.removeEventListener("dragleave", leave);
      window.removeEventListener("drop", drop);
    };
  }, [load]);

  const remove = (a: AudioRecord) =>
    setConfirm({
      title: `Delete audio "${a.filename}"?`,
      description: "This audio file will be permanently deleted and cannot be recovered.",
      action: async () => {
        try {
          await DeleteAudio(a.id);
          setItems((list) => list.filter((x) => x.id !== a.id));
          toast.success("Audio deleted");
          GetProjectDatasetStats(id).then((s) => setStats(s ?? noStats), (e) => console.error("load dataset figures:", e));
        } catch (e) {
          console.error("delete audio:", e);
          toast.error("Delete failed");
        }
      },
    });

  const download = async (a: AudioRecord, format: ExportFormat) => {
    try {
      await DownloadAudio(a.id, format);
    } catch (e) {
      console.error("download audio:", e);
      toast.error("Download failed");
    }
  };

  const pages = pageCount(items.length, perPage);
  const shown = pageSlice(items, Math.min(page, pages), perPage);
  const shownIds = shown.map((a) => a.id).join(",");

  useEffect(() => {
    for (const a of shown) {
      if (asked.current.has(a.id)) continue;
      asked.current.add(a.id);
      AnalyzeAudio(a.id).then(
        (r) => setBadges((m) => new Map(m).set(a.id, r?.badges ?? [])),
        (e) => console.error(`analyse ${a.filename}:`, e),
      );
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shownIds]);

  return (
    <section aria-labelledby="library-title" className="mx-auto max-w-6xl space-y-6">
      <h1 id="library-title" className="text-2xl font-semibold">
        Reference Library
      </h1>
      <Card>
        <CardHeader>
          <CardTitle>Dataset Overview</CardTitle>
        </CardHeader>
        <CardContent className="grid grid-cols-1 gap-3 sm:grid-cols-3">
          <Figure label="Audio Files" value={stats.audio_files ?? 0} />
          <Figure label="Avg Duration" value={formatDuration(stats.avg_duration)} />
          <Figure label="Dataset Duration" value={formatDuration(stats.dataset_duration)} />
        </CardContent>
      </Card>

      <div className="grid grid-cols-1 gap-3 sm:grid-cols-3">
        <button
          type="button"
          onClick={pick}
          disabled={busy}
          className={cn(
            "flex w-full flex-col items-center gap-2 rounded-xl border-2 border-dashed p-8 text-center transition-colors sm:col-span-2",
            "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent disabled:opacity-60",
            dragging ? "border-accent bg-accent/10" : "border-slate-700 bg-panel hover:border-slate-500",
          )}
        >
          <Upload className="h-6 w-6 text-accent" aria-hidden />
          <span className="font-medium">Upload Audio</span>
          <span className="text-sm text-slate-400">{busy ? "Uploading..." : "Click to choose audio files (WAV, MP3, FLAC, Ogg, M4A, WebM), or drop them anywhere"}</span>
        </button>
        <button
          type="button"
          onClick={() => setRecording(true)}
          disabled={recording}
          aria-label="Record"
          className={cn(
            "flex w-full flex-col items-center gap-2 rounded-xl border-2 border-dashed border-slate-700 bg-panel p-8 text-center transition-colors hover:border-slate-500",
            "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent disabled:opacity-60",
          )}
        >
          <Mic className="h-6 w-6 text-red-400" aria-hidden />
          <span className="font-medium">Record</span>
          <span className="text-sm text-slate-400">Speak a reference with the microphone</span>
        </button>
      </div>
      {recording && <Recorder projectId={id} onKept={() => load()} onClose={() => setRecording(false)} />}

      <Card>
        <CardHeader>
          <CardTitle>Audio Files</CardTitle>
          <CardDescription>Reference recordings of this project</CardDescription>
        </CardHeader>
        <CardContent>
          {items.length === 0 ? (
            <p className="py-8 text-center text-sm text-slate-400">No audio uploaded yet</p>
          ) : (
            <ul className="grid grid-cols-1 gap-3 lg:grid-cols-2" aria-label="Audio files">
              {shown.map((a) => (
                <li key={a.id} className="space-y-3 rounded-lg border border-slate-800 bg-surface p-3">
                  <div className="flex items-center gap-2">
                    <FileAudio className="h-4 w-4 shrink-0 text-slate-400" aria-hidden />
                    <span className="min-w-0 flex-1 truncate text-sm font-medium" title={a.filename}>
                      {a.filename}
                    </span>
                    <ReferenceBadges badges={badges.get(a.id) ?? []} />
                    <IconButton label={`Edit ${a.filename}`} onClick={() => setEditing(a)}>
                      <Scissors className="h-4 w-4" />
                    </IconButton>
                    <DownloadMenu name={a.filename} onFormat={(f) => download(a, f)} />
                    <IconButton label={`Delete ${a.filename}`} className="hover:text-red-400" onClick={() => remove(a)}>
                      <Trash2 className="h-4 w-4" />
                    </IconButton>
                  </div>
                  <AudioPlayer url={audioUrl(a.id)} label={a.filename} />
                </li>
              ))}
            </ul>
          )}
          <Pager page={Math.min(page, pages)} pages={pages} onPage={setPage} />
        </CardContent>
      </Card>
      <ConfirmDialog request={confirm} onClose={() => setConfirm(null)} />
      <ReferenceEditor
        audio={editing}
        onClose={() => setEditing(null)}
        onCreated={() => {
          setEditing(null);
          load();
        }}
      />
    </section>
  );
}
