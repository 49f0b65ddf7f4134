import { FileText, FolderOpen, Pencil, Play, RefreshCw, Trash2, Workflow } from "lucide-react";
import { type KeyboardEvent, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useNavigate, useParams } from "react-router";
import {
  type AudioRecord,
  CreateScript,
  DeleteScript,
  ExportStorylineSubtitles,
  GenerateScript,
  GetScript,
  ListAudio,
  ListGenerated,
  ListScripts,
  ParseScript,
  type ParsedScript,
  Qwen,
  QwenCustom,
  QwenDesign,
  RegenerateScriptLine,
  type ScriptData,
  type ScriptLine,
  type ScriptVoice,
  SetScriptVoice,
  onEvent,
} from "../../bridge";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "../../components/ui/card";
import { Input } from "../../components/ui/input";
import { Textarea } from "../../components/ui/textarea";
import { toast } from "../../components/ui/toaster";
import { defaultSettings, designPresets, languages, speakers as presetSpeakers } from "../../lib/generation";
import { type JobEvent, type LineLive, ROW_HEIGHT, formatForFile, formatSeconds, liveFromEvent, scrollToShow, visibleRows } from "./lines";

const FORMATS: Array<{ value: string; label: string }> = [
  { value: "", label: "Detect" },
  { value: "dialogue", label: "Dialogue (Name: text)" },
  { value: "lines", label: "One line per utterance" },
  { value: "csv", label: "CSV (speaker, text)" },
  { value: "srt", label: "SubRip subtitles" },
];

const statusTone = { pending: "muted", queued: "warning", running: "info", completed: "success", failed: "danger" } as const;

const selectClass = "h-9 rounded-md border border-slate-700 bg-surface px-2 text-sm text-slate-100";

// ---- the list of lines, drawn a screenful at a time ----

function LinesTable({
  lines,
  live,
  editable,
  onRegenerate,
}: {
  lines: ScriptLine[];
  live: Map<number, LineLive>;
  editable: boolean;
  onRegenerate?: (index: number, text?: string) => void;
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

// ---- one speaker's voice ----

function VoiceChooser({
  speaker,
  voice,
  audio,
  onSave,
  onPreview,
}: {
  speaker: string;
  voice: ScriptVoice | null;
  audio: AudioRecord[];
  onSave: (v: ScriptVoice) => void;
  onPreview: (v: ScriptVoice) => void;
}) {
  const [draft, setDraft] = useState<ScriptVoice>(voice ?? { mode: "custom", speaker: presetSpeakers[0].name, instruct: "" });
  useEffect(() => {
    if (voice) setDraft(voice);
  }, [voice]);
  const set = (patch: Partial<ScriptVoice>) => setDraft((d) => ({ ...d, ...patch }));
  const ids = new Set(draft.audio_ids ?? []);

  return (
    <div className="space-y-2 rounded-md border border-slate-800 p-3" data-speaker={speaker}>
      <div className="flex items-center justify-between gap-2">
        <span className="font-medium">{speaker}</span>
        {voice ? <Badge tone="success">{voice.mode}</Badge> : <Badge tone="warning">no voice</Badge>}
      </div>
      <div className="flex flex-wrap gap-2">
        <select aria-label={`Mode for ${speaker}`} className={selectClass} value={draft.mode} onChange={(e) => set({ mode: e.target.value as ScriptVoice["mode"] })}>
          <option value="custom">Preset voice</option>
          <option value="design">Designed voice</option>
          <option value="clone">Cloned voice</option>
        </select>
        <select aria-label={`Language for ${speaker}`} className={selectClass} value={draft.language ?? "en"} onChange={(e) => set({ language: e.target.value })}>
          {languages.map((l) => (
            <option key={l.code} value={l.code}>
              {l.name}
            </option>
          ))}
        </select>
        {draft.mode === "custom" && (
          <select aria-label={`Preset for ${speaker}`} className={selectClass} value={draft.speaker ?? ""} onChange={(e) => set({ speaker: e.target.value })}>
            {presetSpeakers.map((p) => (
              <option key={p.name} value={p.name}>
                {p.name.replace("_", " ")}
              </option>
            ))}
          </select>
        )}
        {draft.mode === "design" && (
          <select aria-label={`Description preset for ${speaker}`} className={selectClass} value="" onChange={(e) => set({ instruct: designPresets.find((p) => p.name === e.target.value)?.instruct ?? draft.instruct })}>
            <option value="">Start from…</option>
            {designPresets.map((p) => (
              <option key={p.name} value={p.name}>
                {p.name}
              </option>
            ))}
          </select>
        )}
      </div>
      {draft.mode !== "clone" && (
        <Textarea
          aria-label={`Description for ${speaker}`}
          placeholder={draft.mode === "design" ? "Describe the voice..." : "Optional: how the speaker should sound..."}
          value={draft.instruct ?? ""}
          onChange={(e) => set({ instruct: e.target.value })}
          className="min-h-16"
        />
      )}
      {draft.mode === "clone" && (
        <>
          <div className="max-h-28 space-y-1 overflow-y-auto text-sm" role="group" aria-label={`Reference recordings for ${speaker}`}>
            {audio.length === 0 && <p className="text-slate-500">No recordings in the reference library.</p>}
            {audio.map((a) => (
              <label key={a.id} className="flex items-center gap-2">
                <input
                  type="checkbox"
                  checked={ids.has(a.id)}
                  onChange={(e) => {
                    const next = new Set(ids);
                    if (e.target.checked) next.add(a.id);
                    else next.delete(a.id);
                    set({ audio_ids: [...next] });
                  }}
                />
                <span className="truncate">{a.filename}</span>
              </label>
            ))}
          </div>
          <Input aria-label={`Reference transcript for ${speaker}`} placeholder="What the recordings say" value={draft.ref_text ?? ""} onChange={(e) => set({ ref_text: e.target.value })} />
        </>
      )}
      <div className="flex gap-2">
        <Button size="sm" onClick={() => onSave(draft)}>
          Save voice
        </Button>
        <Button size="sm" variant="outline" onClick={() => onPreview(draft)}>
          Preview
        </Button>
      </div>
    </div>
  );
}

// ---- the view ----

export default function ScriptView() {
  const { id: projectId = "" } = useParams();
  const navigate = useNavigate();
  const [scripts, setScripts] = useState<ScriptData[]>([]);
  const [active, setActive] = useState<ScriptData | null>(null);
  const [name, setName] = useState("");
  const [text, setText] = useState("");
  const [format, setFormat] = useState("");
  const [preview, setPreview] = useState<ParsedScript | null>(null);
  const [previewError, setPreviewError] = useState<string | null>(null);
  const [audio, setAudio] = useState<AudioRecord[]>([]);
  const [live, setLive] = useState<Map<number, LineLive>>(new Map());
  const previews = useRef(new Map<string, string>());
  const reloadTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const loadList = useCallback(async () => {
    try {
      setScripts((await ListScripts(projectId)) ?? []);
      setAudio((await ListAudio(projectId)) ?? []);
    } catch (e) {
      console.error("list scripts:", e);
    }
  }, [projectId]);
  useEffect(() => {
    setActive(null);
    void loadList();
  }, [loadList]);

  const openScript = useCallback(async (id: string) => {
    try {
      setActive(await GetScript(id));
      setLive(new Map());
    } catch (e) {
      toast.error(String(e));
    }
  }, []);

  // The preview follows the text as it is typed.
  useEffect(() => {
    if (text.trim() === "") {
      setPreview(null);
      setPreviewError(null);
      return;
    }
    const t = setTimeout(() => {
      ParseScript(text, format)
        .then((p) => {
          setPreview(p);
          setPreviewError(null);
        })
        .catch((e) => {
          setPreview(null);
          setPreviewError(String(e));
        });
    }, 250);
    return () => clearTimeout(t);
  }, [text, format]);

  // Line states from the job events, and a reload once jobs end.
  const byJob = useMemo(() => {
    const m = new Map<string, number>();
    for (const l of active?.lines ?? []) if (l.job_id) m.set(l.job_id, l.index);
    return m;
  }, [active]);
  const unfinished = useMemo(
    () => (active?.lines ?? []).some((l) => l.status === "queued" || l.status === "running"),
    [active],
  );
  useEffect(() => {
    return onEvent<JobEvent>("job_event", (e) => {
      const speaker = previews.current.get(e.job_id);
      if (speaker !== undefined && e.type === "job_completed") {
        previews.current.delete(e.job_id);
        void ListGenerated(projectId).then((rows) => {
          const take = (rows ?? []).find((g) => g.JobID?.String === e.job_id);
          if (take) void new Audio(`/generated/${encodeURIComponent(take.ID)}`).play().catch(() => undefined);
        });
      }
      if (!active) return;
      const index = byJob.get(e.job_id);
      if (index !== undefined) {
        setLive((m) => {
          const next = liveFromEvent(e, m.get(index));
          if (!next) return m;
          const copy = new Map(m);
          copy.set(index, next);
          return copy;
        });
      }
      // A job may end before the view knows it is one of this script's (fast services): any end
      // while lines are unfinished reloads the script.
      const ended = e.type === "job_completed" || e.type === "job_failed" || e.type === "job_cancelled";
      if (ended && (index !== undefined || unfinished)) {
        if (reloadTimer.current) clearTimeout(reloadTimer.current);
        reloadTimer.current = setTimeout(() => void openScript(active.id), 300);
      }
    });
  }, [byJob, active, projectId, openScript, unfinished]);

  // Events that the stream lost are made up for by a slow poll while lines are unfinished.
  useEffect(() => {
    if (!active || !unfinished) return;
    const t = setInterval(() => void openScript(active.id), 3000);
    return () => clearInterval(t);
  }, [active, unfinished, openScript]);

  const create = async () => {
    try {
      const s = await CreateScript(projectId, name, text, format);
      for (const w of s.warnings) toast.info(w);
      setActive(s);
      setText("");
      setName("");
      await loadList();
    } catch (e) {
      toast.error(String(e));
    }
  };

  const openFile = async (file: File | undefined) => {
    if (!file) return;
    setText(await file.text());
    setFormat(formatForFile(file.name));
    if (!name) setName(file.name.replace(/\.[^.]+$/, ""));
  };

  const saveVoice = async (speaker: string, voice: ScriptVoice) => {
    if (!active) return;
    try {
      await SetScriptVoice(active.id, speaker, voice);
      toast.info(`Voice of ${speaker} saved`);
      await openScript(active.id);
    } catch (e) {
      toast.error(String(e));
    }
  };

  const previewVoice = async (speaker: string, voice: ScriptVoice) => {
    const line = active?.lines?.find((l) => l.speaker === speaker);
    if (!active || !line) return;
    const settings = { ...defaultSettings, language: voice.language ?? "en", ...(voice.speed ? { speed: voice.speed } : {}) };
    const title = `${active.name} preview ${speaker}`;
    try {
      let job: string;
      if (voice.mode === "custom") job = await QwenCustom(projectId, title, line.text, { ...settings, timbre: voice.speaker, instruct: voice.instruct ?? "" });
      else if (voice.mode === "design") job = await QwenDesign(projectId, title, line.text, { ...settings, temperature: 1, top_p: 0.9, instruct: voice.instruct ?? "" });
      else {
        const paths = audio.filter((a) => voice.audio_ids?.includes(a.id)).map((a) => a.path);
        job = await Qwen(projectId, title, line.text, paths, { ...settings, pipeline_has_rvc: false, ref_text: voice.ref_text ?? "" });
      }
      previews.current.set(job, speaker);
      toast.info(`Previewing ${speaker}`);
    } catch (e) {
      toast.error(String(e));
    }
  };

  const generate = async () => {
    if (!active) return;
    try {
      const r = await GenerateScript(active.id);
      toast.info(r.job_ids.length ? `${r.job_ids.length} lines queued` : "Every line has its take");
      await openScript(active.id);
    } catch (e) {
      toast.error(String(e));
    }
  };

  const regenerate = async (index: number, newText?: string) => {
    if (!active) return;
    try {
      await RegenerateScriptLine(active.id, index, newText);
      await openScript(active.id);
    } catch (e) {
      toast.error(String(e));
    }
  };

  const remove = async () => {
    if (!active) return;
    try {
      await DeleteScript(active.id);
      setActive(null);
      await loadList();
    } catch (e) {
      toast.error(String(e));
    }
  };

  const subtitles = async (fmt: "srt" | "vtt") => {
    if (!active?.storyline_id) return;
    try {
      await ExportStorylineSubtitles(active.storyline_id, fmt);
    } catch (e) {
      toast.error(String(e));
    }
  };

  const lines = active?.lines ?? [];
  const done = lines.filter((l) => (live.get(l.index)?.status ?? l.status) === "completed").length;

  return (
    <div className="space-y-6 p-6">
      <h1 className="text-2xl font-semibold">Script</h1>
      <Card>
        <CardHeader>
          <CardTitle>Scripts</CardTitle>
        </CardHeader>
        <CardContent className="flex flex-wrap items-center gap-2">
          <select aria-label="Open script" className={selectClass} value={active?.id ?? ""} onChange={(e) => (e.target.value ? void openScript(e.target.value) : setActive(null))}>
            <option value="">New script…</option>
            {scripts.map((s) => (
              <option key={s.id} value={s.id}>
                {s.name} ({s.line_count} lines)
              </option>
            ))}
          </select>
        </CardContent>
      </Card>

      {!active && (
        <Card>
          <CardHeader>
            <CardTitle>New script</CardTitle>
          </CardHeader>
          <CardContent className="space-y-3">
            <div className="flex flex-wrap gap-2">
              <Input aria-label="Script name" placeholder="Script name" value={name} onChange={(e) => setName(e.target.value)} className="max-w-xs" />
              <select aria-label="Script format" className={selectClass} value={format} onChange={(e) => setFormat(e.target.value)}>
                {FORMATS.map((f) => (
                  <option key={f.value} value={f.value}>
                    {f.label}
                  </option>
                ))}
              </select>
              <label className="inline-flex h-9 cursor-pointer items-center gap-2 rounded-md border border-slate-700 px-3 text-sm hover:bg-slate-800">
                <FolderOpen className="h-4 w-4" /> Open file
                <input type="file" accept=".txt,.csv,.srt,.vtt" className="hidden" aria-label="Script file" onChange={(e) => void openFile(e.target.files?.[0])} />
              </label>
              <Button onClick={() => void create()} disabled={!preview || name.trim() === ""}>
                <FileText className="h-4 w-4" /> Create script
              </Button>
            </div>
            <Textarea aria-label="Script text" placeholder={"Anna: Good morning.\nBen: Morning!"} value={text} onChange={(e) => setText(e.target.value)} className="min-h-40 font-mono" />
            {previewError && <p className="text-sm text-red-400">{previewError}</p>}
            {preview && (
              <>
                <p className="text-sm text-slate-400">
                  {preview.lines.length} lines, {preview.speakers.length} speakers ({preview.format})
                </p>
                {preview.warnings.map((w) => (
                  <p key={w} className="text-sm text-amber-300">
                    {w}
                  </p>
                ))}
                <LinesTable lines={preview.lines} live={new Map()} editable={false} />
              </>
            )}
          </CardContent>
        </Card>
      )}

      {active && (
        <>
          <Card>
            <CardHeader className="flex flex-row flex-wrap items-center justify-between gap-2">
              <CardTitle>
                {active.name} <span className="text-sm font-normal text-slate-400">({done}/{lines.length} done)</span>
              </CardTitle>
              <div className="flex flex-wrap gap-2">
                <Button onClick={() => void generate()}>Generate</Button>
                <Button variant="outline" disabled={!active.storyline_id} onClick={() => navigate(`/projects/${encodeURIComponent(projectId)}/storyline?open=${encodeURIComponent(active.storyline_id ?? "")}`)}>
                  <Workflow className="h-4 w-4" /> Open storyline
                </Button>
                <Button variant="outline" disabled={!active.storyline_id} onClick={() => void subtitles("srt")}>
                  Subtitles (SRT)
                </Button>
                <Button variant="outline" disabled={!active.storyline_id} onClick={() => void subtitles("vtt")}>
                  Subtitles (VTT)
                </Button>
                <Button variant="ghost" aria-label="Delete script" onClick={() => void remove()}>
                  <Trash2 className="h-4 w-4" />
                </Button>
              </div>
            </CardHeader>
            <CardContent>
              <LinesTable lines={lines} live={live} editable onRegenerate={(i, t) => void regenerate(i, t)} />
            </CardContent>
          </Card>
          <Card>
            <CardHeader>
              <CardTitle>Cast</CardTitle>
            </CardHeader>
            <CardContent className="grid grid-cols-1 gap-3 lg:grid-cols-2">
              {active.speakers.map((s) => (
                <VoiceChooser key={`${active.id}/${s}`} speaker={s} voice={active.voices[s] ?? null} audio={audio} onSave={(v) => void saveVoice(s, v)} onPreview={(v) => void previewVoice(s, v)} />
              ))}
            </CardContent>
          </Card>
        </>
      )}
    </div>
  );
}
