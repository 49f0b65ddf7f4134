import { BookUser, FileAudio, FileText, Plus, X } from "lucide-react";
import { useEffect, useState } from "react";
import { useParams } from "react-router";
import { CreateVoice, SaveVoiceFromGenerated, UpdateVoice, type Voice, WhisperTranscribe } from "../bridge";
import { AudioPlayer } from "../components/AudioPlayer";
import { PresetButtons, SettingsDialog, TuningSliders, tuningOf } from "../components/GenerationControls";
import { GenerationForm, useGenerationForm } from "../components/GenerationForm";
import { ReferencePicker } from "../components/ReferencePicker";
import { Button } from "../components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "../components/ui/card";
import { IconButton } from "../components/ui/icon-button";
import { Badge } from "../components/ui/badge";
import { Spinner } from "../components/ui/spinner";
import { Textarea } from "../components/ui/textarea";
import { toast } from "../components/ui/toaster";
import type { ReferenceItem } from "../lib/generated";
import { VoicePicker } from "../components/VoicePicker";
import { blank, clonePresets, defaultSettings, queueGeneration, type Settings } from "../lib/generation";
import { formatSeconds } from "../components/recording/trimRange";
import { formOf, referenceUrl, newVoiceOf } from "./voices/voiceForm";

const cloneDefaults: Settings = { ...defaultSettings, ...clonePresets[0].tuning, enhance_audio: false };

export default function VoiceClone() {
  const { id = "" } = useParams();
  const form = useGenerationForm(id, cloneDefaults);
  const { settings, setSettings, patchSettings } = form;
  const [preset, setPreset] = useState(clonePresets[0].name);
  const [reference, setReference] = useState<ReferenceItem | null>(null);
  const [transcript, setTranscript] = useState("");
  const [picking, setPicking] = useState(false);
  const [transcribing, setTranscribing] = useState(false);
  // A clone voice of the library: its recordings live in the library, so it speaks through
  // GenerateWithVoice and the form's own reference and transcript stand aside.
  const [voice, setVoice] = useState<Voice | null>(null);

  useEffect(() => {
    setSettings(cloneDefaults);
    setPreset(clonePresets[0].name);
    setReference(null);
    setTranscript("");
    setVoice(null);
  }, [id]);

  const choose = (v: Voice) => {
    const f = formOf(v);
    if (f.mode !== "clone") return;
    setVoice(v);
    setReference(null);
    setTranscript(f.refText);
    patchSettings({ language: f.language });
  };

  const clearVoice = () => {
    setVoice(null);
    setTranscript("");
  };

  // A recording of the library is named by id; a generated take becomes a voice of its own, whose
  // transcript and language are then those of the form.
  const saveVoice = async (name: string, tags: string[]): Promise<Voice> => {
    if (!reference) throw "Select reference audio";
    if (reference.source === "library") {
      return CreateVoice(newVoiceOf(name, tags, { mode: "clone", language: settings.language, referenceAudioIds: [reference.id], refText: transcript }));
    }
    const v = await SaveVoiceFromGenerated(reference.id, name);
    return UpdateVoice(v.id, { ref_text: transcript.trim(), language: settings.language, ...(tags.length ? { tags } : {}) });
  };

  const applyPreset = (name: string) => {
    const p = clonePresets.find((x) => x.name === name);
    if (!p) return;
    setPreset(p.name);
    patchSettings(p.tuning);
  };

  const transcribe = async () => {
    if (!reference) return;
    toast.info("Transcribing...");
    setTranscribing(true);
    try {
      setTranscript(await WhisperTranscribe(reference.path, settings.language || "en"));
    } catch (e) {
      console.error("transcribe reference:", e);
      toast.error("Transcription failed");
    } finally {
      setTranscribing(false);
    }
  };

  const send = () =>
    void (voice
      ? queueGeneration({ mode: "voice", voiceId: voice.id }, form.request, { checks: form.checks })
      : queueGeneration({ mode: "clone", references: reference ? [reference.path] : [], refText: transcript }, form.request, {
          checks: [...form.checks, [!reference, "Select reference audio"], [blank(transcript), "Missing reference transcript"]],
        }));

  return (
    <>
      <GenerationForm
        heading="Voice Clone"
        form={form}
        languageDescription="Choose the language for transcription & generation."
        onSend={send}
        controls={
          <>
            <VoicePicker
              mode="clone"
              chosen={voice}
              onChoose={choose}
              onClear={clearVoice}
              saveBlocked={voice ? "This is a library voice already" : !reference ? "Select reference audio" : blank(transcript) ? "Missing reference transcript" : null}
              suggestedName={reference ? reference.name.replace(/\.[^.]+$/, "") : "Cloned voice"}
              onSave={saveVoice}
            />
            <Button variant="outline" disabled={reference !== null || voice !== null} onClick={() => setPicking(true)}>
              <Plus className="h-4 w-4" aria-hidden />
              Add reference
            </Button>
            <Button variant="outline" disabled={!reference || transcribing || voice !== null} onClick={transcribe}>
              <FileText className="h-4 w-4" aria-hidden />
              Transcribe reference
            </Button>
            <SettingsDialog title="Generation Settings" description="Control voice behavior and output quality." trigger="Generation Settings">
              <PresetButtons presets={clonePresets} selected={preset} onSelect={applyPreset} />
              <TuningSliders tuning={tuningOf(settings)} onChange={patchSettings} />
            </SettingsDialog>
          </>
        }
      >
        <Card>
          <CardHeader>
            <CardTitle>Reference</CardTitle>
          </CardHeader>
          <CardContent className="space-y-4">
            {voice ? (
              <div className="space-y-3 rounded-lg border border-accent/40 bg-surface p-3" data-testid="library-voice-card">
                <div className="flex items-center gap-2">
                  <BookUser className="h-4 w-4 text-accent" aria-hidden />
                  <span className="min-w-0 flex-1 truncate text-sm font-medium">{voice.name}</span>
                  <Badge tone="info">Library voice</Badge>
                  <IconButton label="Stop using the library voice" onClick={clearVoice}>
                    <X className="h-4 w-4" />
                  </IconButton>
                </div>
                {voice.references.map((r, n) => (
                  <div key={n} className="space-y-1">
                    <div className="text-xs text-slate-400">
                      Recording {n + 1}
                      {r.duration > 0 ? ` · ${formatSeconds(r.duration)}` : ""}
                    </div>
                    <AudioPlayer url={referenceUrl(voice.id, n)} label={`recording ${n + 1} of ${voice.name}`} />
                  </div>
                ))}
              </div>
            ) : reference ? (
              <div className="space-y-3 rounded-lg border border-slate-800 bg-surface p-3" data-testid="reference-card">
                <div className="flex items-center gap-2">
                  <FileAudio className="h-4 w-4 text-slate-400" aria-hidden />
                  <span className="min-w-0 flex-1 truncate text-sm font-medium">{reference.name}</span>
                  <IconButton label="Remove reference" onClick={() => setReference(null)}>
                    <X className="h-4 w-4" />
                  </IconButton>
                </div>
                <AudioPlayer url={reference.url} label={reference.name} />
              </div>
            ) : (
              <p className="text-sm text-slate-400">No reference audio selected</p>
            )}
            <Textarea aria-label="Reference transcript" placeholder="Enter transcript of reference audio..." value={transcript}
              readOnly={voice !== null} className={voice ? "opacity-70" : undefined}
              title={voice ? "The transcript of the library voice's recordings" : undefined}
              onChange={(e) => setTranscript(e.target.value)} />
          </CardContent>
        </Card>
      </GenerationForm>
      <ReferencePicker projectId={id} open={picking} onOpenChange={setPicking} onAdd={(items) => items.length > 0 && setReference(items[0])} />
      {transcribing && (
        <div role="alertdialog" aria-modal="true" aria-label="Transcribing" className="fixed inset-0 z-[80] flex flex-col items-center justify-center gap-3 bg-surface/90">
          <Spinner className="h-10 w-10" />
          <p className="text-sm text-slate-300">Transcribing audio with Whisper...</p>
        </div>
      )}
    </>
  );
}
