import { Check } from "lucide-react";
import { useState } from "react";
import { useParams } from "react-router";
import { CreateVoice, type Voice } from "../bridge";
import { VoicePicker } from "../components/VoicePicker";
import { SettingsDialog, TuningSliders, tuningOf } from "../components/GenerationControls";
import { GenerationForm, useGenerationForm } from "../components/GenerationForm";
import { Badge } from "../components/ui/badge";
import { Card, CardContent, CardHeader, CardTitle } from "../components/ui/card";
import { Textarea } from "../components/ui/textarea";
import { blank, defaultSettings, queueGeneration, speakers } from "../lib/generation";
import { cn } from "../lib/utils";
import { type FormVoice, formMatches, formOf, newVoiceOf } from "./voices/voiceForm";

// Speech from one of the custom-voice model's preset speakers, with an optional style instruction.
export default function PresetVoices() {
  const { id = "" } = useParams();
  const form = useGenerationForm(id, defaultSettings);
  const [speaker, setSpeaker] = useState("");
  const [instruct, setInstruct] = useState("");
  const [voice, setVoice] = useState<Voice | null>(null);
  const formVoice: FormVoice = { mode: "custom", language: form.settings.language, speaker, instruct };
  const chosen = voice && formMatches(voice, formVoice) ? voice : null;

  const choose = (v: Voice) => {
    const f = formOf(v);
    if (f.mode !== "custom") return;
    setVoice(v);
    setSpeaker(f.speaker);
    setInstruct(f.instruct);
    form.patchSettings({ language: f.language });
  };

  const send = () =>
    void queueGeneration({ mode: "custom", speaker, instruct }, form.request, { checks: [...form.checks, [blank(speaker), "Select a speaker"]] });

  return (
    <GenerationForm
      heading="Preset Voices"
      form={form}
      languageDescription="Select the language you want your voice to speak in."
      onSend={send}
      controls={
        <>
          <VoicePicker
            mode="custom"
            chosen={chosen}
            onChoose={choose}
            onClear={() => setVoice(null)}
            saveBlocked={blank(speaker) ? "Select a speaker" : null}
            suggestedName={speaker ? speaker.replace("_", " ") + (instruct.trim() ? `, ${instruct.trim().slice(0, 24)}` : "") : "Preset voice"}
            onSave={async (name, tags) => {
              const v = await CreateVoice(newVoiceOf(name, tags, formVoice));
              setVoice(v);
              return v;
            }}
          />
          <SettingsDialog title="Advanced Settings" trigger="Advanced Settings">
            <TuningSliders tuning={tuningOf(form.settings)} onChange={form.patchSettings} />
          </SettingsDialog>
        </>
      }
    >
      <Card>
        <CardHeader>
          <CardTitle>Speaker</CardTitle>
        </CardHeader>
        <CardContent className="space-y-4">
          <div role="radiogroup" aria-label="Speaker" className="grid grid-cols-1 gap-3 sm:grid-cols-2 xl:grid-cols-3">
            {speakers.map((s) => {
              const on = s.name === speaker;
              return (
                <button
                  key={s.name}
                  type="button"
                  role="radio"
                  aria-checked={on}
                  aria-label={s.name}
                  onClick={() => setSpeaker(s.name)}
                  className={cn(
                    "flex flex-col gap-2 rounded-lg border p-3 text-left transition-colors",
                    "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent",
                    on ? "border-accent bg-accent/10" : "border-slate-800 bg-surface hover:border-slate-600",
                  )}
                >
                  <span className="flex items-center justify-between gap-2">
                    <span className="font-medium">{s.name.replace("_", " ")}</span>
                    <span className="flex items-center gap-2">
                      <Badge tone={s.gender === "Female" ? "info" : "muted"}>{s.gender}</Badge>
                      {on && <Check className="h-4 w-4 text-accent" aria-hidden />}
                    </span>
                  </span>
                  <span className="text-xs text-slate-400">{s.description}</span>
                </button>
              );
            })}
          </div>
          <Textarea aria-label="Style instruction" placeholder="Optional: how the speaker should sound (for example: whispering, excited)..."
            value={instruct} onChange={(e) => setInstruct(e.target.value)} />
        </CardContent>
      </Card>
    </GenerationForm>
  );
}
