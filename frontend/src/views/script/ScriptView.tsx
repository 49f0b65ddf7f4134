import { Trash2, Workflow } from "lucide-react";
import { useCallback, useEffect, useReducer, useState } from "react";
import { useNavigate, useParams } from "react-router";
import {
  type AudioRecord,
  CreateScript,
  DeleteScript,
  ExportStorylineSubtitles,
  GenerateScript,
  GetQualitySummaries,
  GetScript,
  ListAudio,
  ListScripts,
  ListVoices,
  RegenerateScriptLine,
  SetScriptVoice,
  type QualitySummary,
  type ScriptLine,
  type Voice,
} from "../../bridge";
import { ReviewPanel } from "../../components/quality/ReviewPanel";
import { Dialog, DialogContent, DialogTitle } from "../../components/ui/dialog";
import { generatedUrl } from "../../lib/generated";
import { Button } from "../../components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "../../components/ui/card";
import { toast } from "../../components/ui/toaster";
import { Cast } from "./Cast";
import { LinesTable } from "./LinesTable";
import { NewScriptForm, type ScriptDraft, emptyDraft } from "./NewScriptForm";
import { ScriptPicker } from "./ScriptPicker";
import { initialScriptState, lineStatus, scriptReducer } from "./scriptReducer";
import { useScriptEvents } from "./useScriptEvents";
import { useVoicePreview } from "./useVoicePreview";
import type { CastChoice } from "./VoiceChooser";

export default function ScriptView() {
  const { id: projectId = "" } = useParams();
  const navigate = useNavigate();
  const [state, dispatch] = useReducer(scriptReducer, initialScriptState);
  const { scripts, listed, opening, active } = state;
  const [draft, setDraft] = useState<ScriptDraft>(emptyDraft);
  const [audio, setAudio] = useState<AudioRecord[]>([]);
  const [library, setLibrary] = useState<Voice[]>([]);
  const [quality, setQuality] = useState<Record<string, QualitySummary>>({});
  const [review, setReview] = useState<ScriptLine | null>(null);
  const loadQuality = useCallback(() => {
    GetQualitySummaries(projectId).then(
      (q) => setQuality(q ?? {}),
      (e) => console.error("load quality summaries:", e),
    );
  }, [projectId]);
  // Lines finish one by one: their checks are read again whenever the script changes.
  useEffect(loadQuality, [loadQuality, state.active]);
  const reload = useScriptEvents(state, dispatch);
  const previewVoice = useVoicePreview(projectId, active, audio);

  // ---- loading ----

  const loadList = useCallback(async () => {
    try {
      dispatch({ type: "listed", scripts: (await ListScripts(projectId)) ?? [] });
      setAudio((await ListAudio(projectId)) ?? []);
      // The cast works without the library; a failed read only leaves its choices empty.
      ListVoices().then((v) => setLibrary(v ?? []), (e) => console.error("list voices:", e));
    } catch (e) {
      console.error("list scripts:", e);
      dispatch({ type: "listFailed" });
    }
  }, [projectId]);

  useEffect(() => {
    dispatch({ type: "entered" });
    void loadList();
  }, [loadList]);

  // The script asked for (chosen, or the newest when the project is entered) is read here.
  useEffect(() => {
    if (!opening) return;
    GetScript(opening).then(
      (script) => dispatch({ type: "opened", script }),
      (e) => {
        toast.error(String(e));
        dispatch({ type: "openFailed", id: opening });
      },
    );
  }, [opening]);

  // ---- actions ----

  // The back-end's refusals are shown in its own words; a change to the open script reads it again.
  const change = async (work: () => Promise<unknown>) => {
    try {
      await work();
    } catch (e) {
      toast.error(String(e));
    }
  };

  const create = () =>
    change(async () => {
      const s = await CreateScript(projectId, draft.name, draft.text, draft.format);
      for (const w of s.warnings) toast.info(w);
      dispatch({ type: "created", script: s });
      setDraft((d) => ({ ...d, name: "", text: "" }));
      await loadList();
    });

  const remove = (id: string) =>
    change(async () => {
      await DeleteScript(id);
      dispatch({ type: "deleted", id });
      await loadList();
    });

  const saveVoice = (id: string, speaker: string, voice: CastChoice) =>
    change(async () => {
      await SetScriptVoice(id, speaker, voice);
      toast.info(`Voice of ${speaker} saved`);
      await reload(id);
    });

  const generate = (id: string) =>
    change(async () => {
      const r = await GenerateScript(id);
      toast.info(r.job_ids.length ? `${r.job_ids.length} lines queued` : "Every line has its take");
      await reload(id);
    });

  const regenerate = (id: string, index: number, text?: string) =>
    change(async () => {
      await RegenerateScriptLine(id, index, text);
      await reload(id);
    });

  const subtitles = (storylineId: string, format: "srt" | "vtt") => change(() => ExportStorylineSubtitles(storylineId, format));

  // ---- the page ----

  const lines = active?.lines ?? [];
  const done = lines.filter((l) => lineStatus(state, l) === "completed").length;
  const storyline = active?.storyline_id ?? null;

  return (
    <div className="space-y-6 p-6">
      <h1 className="text-2xl font-semibold">Script</h1>
      <ScriptPicker
        scripts={scripts}
        value={opening ?? active?.id ?? ""}
        onChange={(id) => dispatch(id ? { type: "open", id } : { type: "closed" })}
      />

      {!active && opening && <p className="text-sm text-slate-400">Opening the script…</p>}
      {!active && !opening && listed && (
        <NewScriptForm draft={draft} onDraft={(patch) => setDraft((d) => ({ ...d, ...patch }))} onCreate={() => void create()} />
      )}

      {active && (
        <>
          <Card>
            <CardHeader className="flex flex-row flex-wrap items-center justify-between gap-2">
              <CardTitle>
                {active.name} <span className="text-sm font-normal text-slate-400">({done}/{lines.length} done)</span>
              </CardTitle>
              <div className="flex flex-wrap gap-2">
                <Button onClick={() => void generate(active.id)}>Generate</Button>
                <Button
                  variant="outline"
                  disabled={!storyline}
                  onClick={() => navigate(`/projects/${encodeURIComponent(projectId)}/storyline?open=${encodeURIComponent(storyline ?? "")}`)}
                >
                  <Workflow className="h-4 w-4" /> Open storyline
                </Button>
                <Button variant="outline" disabled={!storyline} onClick={() => storyline && void subtitles(storyline, "srt")}>
                  Subtitles (SRT)
                </Button>
                <Button variant="outline" disabled={!storyline} onClick={() => storyline && void subtitles(storyline, "vtt")}>
                  Subtitles (VTT)
                </Button>
                <Button variant="ghost" aria-label="Delete script" onClick={() => void remove(active.id)}>
                  <Trash2 className="h-4 w-4" />
                </Button>
              </div>
            </CardHeader>
            <CardContent>
              <LinesTable
                lines={lines}
                live={state.live}
                editable
                onRegenerate={(i, t) => void regenerate(active.id, i, t)}
                quality={quality}
                onReview={setReview}
              />
            </CardContent>
          </Card>
          <Cast script={active} audio={audio} library={library} onSave={(s, v) => void saveVoice(active.id, s, v)} onPreview={(s, v) => void previewVoice(s, v)} />
          <Dialog open={review !== null} onOpenChange={(open) => !open && setReview(null)}>
            <DialogContent className="max-w-3xl">
              <DialogTitle>Review line {review?.index}</DialogTitle>
              {review?.job_id && (
                <ReviewPanel jobId={review.job_id} takeUrl={review.generated_id ? generatedUrl(review.generated_id) : ""} onChanged={loadQuality} />
              )}
            </DialogContent>
          </Dialog>
        </>
      )}
    </div>
  );
}
