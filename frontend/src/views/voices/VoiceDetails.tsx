import { Download, Trash2, Wand2 } from "lucide-react";
import { useEffect, useState } from "react";
import { ExportVoice, GetVoice, type JobEvent, PreviewVoice, UpdateVoice, type Voice, type VoiceFields, onEvent } from "../../bridge";
import { AudioPlayer } from "../../components/AudioPlayer";
import { formatSeconds } from "../../components/recording/trimRange";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import { Input } from "../../components/ui/input";
import { SelectMenu } from "../../components/ui/select-menu";
import { Spinner } from "../../components/ui/spinner";
import { Textarea } from "../../components/ui/textarea";
import { toast } from "../../components/ui/toaster";
import { languages, speakers } from "../../lib/generation";
import { changedFields, formatWhen, modeLabels, parseTags, referenceUrl, tagsText } from "./voiceForm";

const LANGUAGES = languages.map((l) => ({ value: l.code, label: l.name }));
const SPEAKERS = speakers.map((s) => ({ value: s.name, label: s.name.replace("_", " ") }));
const sampleText = "Hello! This is how I sound when I read a sentence aloud.";

function Field({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <label className="grid gap-1 text-sm">
      <span className="text-xs font-medium text-slate-400">{label}</span>
      {children}
    </label>
  );
}

// A text field that saves when it is left (or on Enter for one line), and shows the stored text
// again when the voice changes underneath it.
function useDraft(value: string) {
  const [draft, setDraft] = useState(value);
  useEffect(() => setDraft(value), [value]);
  return [draft, setDraft] as const;
}

// One voice of the library: rename, language, tags, note, its own parameters, its sample and a
// new sample spoken from a text; export and delete.
export function VoiceDetails({ voice, onChanged, onDelete }: { voice: Voice; onChanged: (v: Voice) => void; onDelete: (v: Voice) => void }) {
  const [name, setName] = useDraft(voice.name);
  const [tags, setTags] = useDraft(tagsText(voice.tags));
  const [note, setNote] = useDraft(voice.note);
  const [description, setDescription] = useDraft(voice.description);
  const [instruction, setInstruction] = useDraft(voice.instruction);
  const [refText, setRefText] = useDraft(voice.ref_text);
  const [text, setText] = useState(sampleText);
  // The preview job under way: its id and progress.
  const [job, setJob] = useState<{ id: string; progress: number } | null>(null);
  // Rises with each new sample, so the player fetches it again from the same route.
  const [sampleVersion, setSampleVersion] = useState(0);

  useEffect(() => setJob(null), [voice.id]);

  useEffect(() => {
    if (!job) return;
    return onEvent<JobEvent>("job_event", (e) => {
      if (e?.job_id !== job.id) return;
      if (e.type === "job_completed") {
        setJob(null);
        GetVoice(voice.id).then(
          (v) => {
            onChanged(v);
            setSampleVersion((n) => n + 1);
            toast.success(`The sample of "${v.name}" is ready`);
          },
          (err) => console.error("read voice:", err),
        );
      } else if (e.type === "job_failed" || e.type === "job_cancelled") {
        setJob(null);
        toast.error(e.message ? `The sample failed: ${e.message}` : "The sample failed");
      } else if (typeof e.progress === "number") {
        setJob({ id: job.id, progress: e.progress });
      }
    });
  }, [job?.id, voice.id, onChanged]);

  const save = async (edit: VoiceFields) => {
    const fields = changedFields(voice, edit);
    if (Object.keys(fields).length === 0) return;
    try {
      onChanged(await UpdateVoice(voice.id, fields));
    } catch (e) {
      toast.error(String(e));
      // Back to what is stored.
      if ("name" in fields) setName(voice.name);
    }
  };

  const preview = async () => {
    if (!text.trim()) {
      toast.error("Missing text");
      return;
    }
    try {
      const id = await PreviewVoice(voice.id, text.trim());
      setJob({ id, progress: 0 });
      toast.info("Added to the processing queue");
    } catch (e) {
      toast.error(String(e));
    }
  };

  const exportVoice = async () => {
    try {
      if (await ExportVoice(voice.id)) toast.success(`Voice "${voice.name}" exported`);
    } catch (e) {
      toast.error(String(e));
    }
  };

  const sampleUrl = voice.sample_url ? (sampleVersion > 0 ? `${voice.sample_url}?v=${sampleVersion}` : voice.sample_url) : null;

  return (
    <div className="space-y-4" aria-label={`Voice ${voice.name}`} data-testid="voice-details">
      <div className="flex items-center gap-2">
        <Badge tone="info">{modeLabels[voice.mode]}</Badge>
        <span className="text-xs text-slate-500">Updated {formatWhen(voice.updated_at)}</span>
      </div>
      <Field label="Name">
        <Input
          aria-label="Name"
          value={name}
          onChange={(e) => setName(e.target.value)}
          onBlur={() => void save({ name })}
          onKeyDown={(e) => e.key === "Enter" && void save({ name })}
        />
      </Field>
      <div className="grid grid-cols-2 gap-3">
        <Field label="Language">
          <SelectMenu label="Language" value={voice.language || "en"} options={LANGUAGES} onChange={(language) => void save({ language })} className="w-full" />
        </Field>
        <Field label="Tags">
          <Input aria-label="Tags" placeholder="narrator, warm" value={tags} onChange={(e) => setTags(e.target.value)} onBlur={() => void save({ tags: parseTags(tags) })}
            onKeyDown={(e) => e.key === "Enter" && void save({ tags: parseTags(tags) })} />
        </Field>
      </div>

      {voice.mode === "design" && (
        <Field label="Description">
          <Textarea aria-label="Description" className="min-h-[120px]" value={description} onChange={(e) => setDescription(e.target.value)} onBlur={() => void save({ description })} />
        </Field>
      )}
      {voice.mode === "custom" && (
        <>
          <Field label="Speaker">
            <SelectMenu label="Speaker" value={voice.speaker} options={SPEAKERS} onChange={(speaker) => void save({ speaker })} className="w-full" />
          </Field>
          <Field label="Style instruction">
            <Textarea aria-label="Style instruction" placeholder="Optional: how the speaker should sound" value={instruction} onChange={(e) => setInstruction(e.target.value)}
              onBlur={() => void save({ instruction })} />
          </Field>
        </>
      )}
      {voice.mode === "clone" && (
        <>
          <div className="space-y-2">
            <span className="text-xs font-medium text-slate-400">Recordings</span>
            {voice.references.length === 0 && <p className="text-sm text-slate-500">No recordings.</p>}
            {voice.references.map((r, n) => (
              <div key={`${voice.id}/${n}`} className="space-y-1 rounded-md border border-slate-800 bg-surface p-2">
                <div className="text-xs text-slate-400">
                  Recording {n + 1}
                  {r.duration > 0 ? ` · ${formatSeconds(r.duration)}` : ""}
                </div>
                <AudioPlayer url={referenceUrl(voice.id, n)} label={`recording ${n + 1} of ${voice.name}`} />
              </div>
            ))}
          </div>
          <Field label="Transcript of the recordings">
            <Textarea aria-label="Transcript" value={refText} onChange={(e) => setRefText(e.target.value)} onBlur={() => void save({ ref_text: refText })} />
          </Field>
        </>
      )}
      <Field label="Note">
        <Textarea aria-label="Note" className="min-h-[60px]" placeholder="Anything to remember about this voice" value={note} onChange={(e) => setNote(e.target.value)}
          onBlur={() => void save({ note })} />
      </Field>

      <div className="space-y-2 rounded-lg border border-slate-800 bg-surface p-3">
        <div className="text-xs font-medium text-slate-400">Sample</div>
        {sampleUrl ? (
          <AudioPlayer key={sampleUrl} url={sampleUrl} label={`the sample of ${voice.name}`} />
        ) : (
          <p className="text-sm text-slate-500">No sample yet: speak one from a text below.</p>
        )}
        <Textarea aria-label="Sample text" className="min-h-[60px]" value={text} onChange={(e) => setText(e.target.value)} />
        <div className="flex items-center justify-end gap-2">
          {job && (
            <span className="flex items-center gap-2 text-xs text-slate-400" role="status">
              <Spinner className="h-4 w-4" /> Speaking… {Math.round(job.progress)}%
            </span>
          )}
          <Button variant="outline" disabled={job !== null} onClick={() => void preview()}>
            <Wand2 className="h-4 w-4" aria-hidden />
            Make sample
          </Button>
        </div>
      </div>

      <div className="flex justify-between gap-2 border-t border-slate-800 pt-4">
        <Button variant="outline" onClick={() => void exportVoice()}>
          <Download className="h-4 w-4" aria-hidden />
          Export
        </Button>
        <Button variant="ghost" className="text-red-400 hover:text-red-300" onClick={() => onDelete(voice)}>
          <Trash2 className="h-4 w-4" aria-hidden />
          Delete
        </Button>
      </div>
    </div>
  );
}
