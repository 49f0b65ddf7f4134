import { MessageSquareText } from "lucide-react";
import { useEffect, useState } from "react";
import { useParams } from "react-router";
import { QwenDesign } from "../bridge";
import { EnhanceToggle, LanguageDialog, PresetButtons, SettingsDialog, TuningSliders, tuningOf } from "../components/GenerationControls";
import { GenerationForm } from "../components/GenerationForm";
import { Button } from "../components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle, DialogTrigger } from "../components/ui/dialog";
import { Textarea } from "../components/ui/textarea";
import { toast } from "../components/ui/toaster";
import { defaultTitle } from "../lib/format";
import { blank, defaultSettings, designPresets, firstFailure, type Settings } from "../lib/generation";
import { useProjectAndPlugins } from "../lib/useProjectContext";

export default function VoiceDesign() {
  const { id = "" } = useParams();
  const { project, qwen } = useProjectAndPlugins(id);
  const [title, setTitle] = useState("");
  const [text, setText] = useState("");
  const [settings, setSettings] = useState<Settings>(defaultSettings);
  const [preset, setPreset] = useState(designPresets[0].name);
  const [instruct, setInstruct] = useState(designPresets[0].instruct);

  const applyPreset = (name: string) => {
    const p = designPresets.find((x) => x.name === name);
    if (!p) return;
    setPreset(p.name);
    setInstruct(p.instruct);
    setSettings((s) => ({ ...s, ...p.tuning }));
  };

  useEffect(() => {
    setTitle(defaultTitle(project?.name));
  }, [project]);
  useEffect(() => {
    applyPreset(designPresets[0].name);
  }, [id]);

  const send = async () => {
    const failure = firstFailure([
      [!qwen.enabled, "Qwen not available"],
      [blank(title), "Missing title"],
      [blank(text), "Missing text"],
      [blank(instruct), "Missing instruction"],
    ]);
    if (failure) {
      toast.error(failure);
      return;
    }
    try {
      await QwenDesign(id, title, text, { ...settings, instruct });
      toast.info("Added to the processing queue");
    } catch (e) {
      console.error("queue voice design:", e);
      toast.error("Failed");
    }
  };

  return (
    <GenerationForm
      heading="Voice Design"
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
            <TuningSliders tuning={tuningOf(settings)} onChange={(t) => setSettings((s) => ({ ...s, ...t }))} />
          </SettingsDialog>
          <EnhanceToggle id="design-enhance" checked={settings.enhance_audio} onChange={(v) => setSettings((s) => ({ ...s, enhance_audio: v }))} />
        </>
      }
    />
  );
}
