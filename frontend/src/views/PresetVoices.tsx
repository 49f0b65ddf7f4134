import { Check } from "lucide-react";
import { useEffect, useState } from "react";
import { useParams } from "react-router";
import { QwenCustom } from "../bridge";
import { EnhanceToggle, LanguageDialog, SettingsDialog, TuningSliders, tuningOf } from "../components/GenerationControls";
import { GenerationForm } from "../components/GenerationForm";
import { Badge } from "../components/ui/badge";
import { Card, CardContent, CardHeader, CardTitle } from "../components/ui/card";
import { Textarea } from "../components/ui/textarea";
import { toast } from "../components/ui/toaster";
import { defaultTitle } from "../lib/format";
import { blank, defaultSettings, firstFailure, speakers, type Settings } from "../lib/generation";
import { useProjectAndPlugins } from "../lib/useProjectContext";
import { cn } from "../lib/utils";

// Speech from one of the custom-voice model's preset speakers, with an optional style instruction.
export default function PresetVoices() {
  const { id = "" } = useParams();
  const { project, qwen } = useProjectAndPlugins(id);
  const [title, setTitle] = useState("");
  const [text, setText] = useState("");
  const [settings, setSettings] = useState<Settings>(defaultSettings);
  const [speaker, setSpeaker] = useState("");
  const [instruct, setInstruct] = useState("");

  useEffect(() => {
    setTitle(defaultTitle(project?.name));
  }, [project]);

  const send = async () => {
    const failure = firstFailure([
      [!qwen.enabled, "Qwen not available"],
      [blank(title), "Missing title"],
      [blank(text), "Missing text"],
      [blank(speaker), "Select a speaker"],
    ]);
    if (failure) {
      toast.error(failure);
      return;
    }
    try {
      await QwenCustom(id, title, text, { ...settings, timbre: speaker, instruct });
      toast.info("Added to the processing queue");
    } catch (e) {
      console.error("queue preset voice:", e);
      toast.error("Failed");
    }
  };

  return (
    <GenerationForm
      heading="Preset Voices"
      title={title}
      onTitle={setTitle}
      text={text}
      onText={setText}
      canSend={qwen.enabled && !blank(text)}
      onSend={send}
      speed={settings.speed}
      onSpeed={(speed) => setSettings((s) => ({ ...s, speed }))}
      controls={
        <>
          <LanguageDialog value={settings.language} onChange={(language) => setSettings((s) => ({ ...s, language }))}
            description="Select the language you want your voice to speak in." />
          <SettingsDialog title="Advanced Settings" trigger="Advanced Settings">
            <TuningSliders tuning={tuningOf(settings)} onChange={(t) => setSettings((s) => ({ ...s, ...t }))} />
          </SettingsDialog>
          <EnhanceToggle id="custom-enhance" checked={settings.enhance_audio} onChange={(v) => setSettings((s) => ({ ...s, enhance_audio: v }))} />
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
