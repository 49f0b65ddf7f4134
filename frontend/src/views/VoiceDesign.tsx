import { MessageSquareText } from "lucide-react";
import { useEffect, useState } from "react";
import { useParams } from "react-router";
import { CreateVoice, type Voice } from "../bridge";
import { DesignTakes } from "../components/DesignTakes";
import { PresetButtons, SettingsDialog, TuningSliders, tuningOf } from "../components/GenerationControls";
import { GenerationForm, useGenerationForm } from "../components/GenerationForm";
import { Button } from "../components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle, DialogTrigger } from "../components/ui/dialog";
import { Textarea } from "../components/ui/textarea";
import { VoicePicker } from "../components/VoicePicker";
import { blank, defaultSettings, designPresets, queueGeneration } from "../lib/generation";
import { type FormVoice, formMatches, formOf, newVoiceOf } from "./voices/voiceForm";

export default function VoiceDesign() {
  const { id = "" } = useParams();
  const form = useGenerationForm(id, defaultSettings);
  const { settings, patchSettings } = form;
  const [preset, setPreset] = useState(designPresets[0].name);
  const [instruct, setInstruct] = useState(designPresets[0].instruct);
  // The library voice the form was filled from; it counts only while the form still is that voice.
  const [voice, setVoice] = useState<Voice | null>(null);
  const formVoice: FormVoice = { mode: "design", language: settings.language, instruct };
  const chosen = voice && formMatches(voice, formVoice) ? voice : null;

  const choose = (v: Voice) => {
    const f = formOf(v);
    if (f.mode !== "design") return;
    setVoice(v);
    setPreset("");
    setInstruct(f.instruct);
    patchSettings({ language: f.language });
  };

  const applyPreset = (name: string) => {
    const p = designPresets.find((x) => x.name === name);
    if (!p) return;
    setPreset(p.name);
    setInstruct(p.instruct);
    patchSettings(p.tuning);
  };

  useEffect(() => {
    applyPreset(designPresets[0].name);
    setVoice(null);
  }, [id]);

  const send = () =>
    void queueGeneration({ mode: "design", instruct }, form.request, { checks: [...form.checks, [blank(instruct), "Missing instruction"]] });

  return (
    <GenerationForm
      heading="Voice Design"
      form={form}
      languageDescription="Select the language you want your voice to speak in."
      onSend={send}
      controls={
        <>
          <VoicePicker
            mode="design"
            chosen={chosen}
            onChoose={choose}
            onClear={() => setVoice(null)}
            saveBlocked={blank(instruct) ? "Missing instruction" : null}
            suggestedName={preset ? `${preset} voice` : "Designed voice"}
            onSave={async (name, tags) => {
              const v = await CreateVoice(newVoiceOf(name, tags, formVoice));
              setVoice(v);
              return v;
            }}
          />
          <Dialog>
            <DialogTrigger asChild>
              <Button variant="outline">
                <MessageSquareText className="h-4 w-4" aria-hidden />
                Voice Instructions
              </Button>
            </DialogTrigger>
            <DialogContent className="max-w-2xl">
              <DialogHeader>
                <DialogTitle>Voice Instructions</DialogTitle>
                <DialogDescription>Describe here how you want your voice to sound, or select one of the presets.</DialogDescription>
              </DialogHeader>
              <PresetButtons presets={designPresets} selected={preset} onSelect={applyPreset} />
              <Textarea aria-label="Voice instructions" placeholder="Describe how the voice should sound..." className="min-h-[260px]"
                value={instruct} onChange={(e) => setInstruct(e.target.value)} />
            </DialogContent>
          </Dialog>
          <SettingsDialog title="Advanced Settings" trigger="Advanced Settings">
            <TuningSliders tuning={tuningOf(settings)} onChange={patchSettings} />
          </SettingsDialog>
        </>
      }
    >
      <DesignTakes projectId={id} />
    </GenerationForm>
  );
}
