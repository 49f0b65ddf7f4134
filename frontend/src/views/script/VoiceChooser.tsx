import { ChevronDown } from "lucide-react";
import { useEffect, useState } from "react";
import type { AudioRecord, ScriptVoice } from "../../bridge";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger } from "../../components/ui/dropdown-menu";
import { Input } from "../../components/ui/input";
import { SelectMenu } from "../../components/ui/select-menu";
import { Textarea } from "../../components/ui/textarea";
import { designPresets, languages, speakers as presetSpeakers } from "../../lib/generation";

const MODES = [
  { value: "custom", label: "Preset voice" },
  { value: "design", label: "Designed voice" },
  { value: "clone", label: "Cloned voice" },
];
const LANGUAGES = languages.map((l) => ({ value: l.code, label: l.name }));
const PRESETS = presetSpeakers.map((p) => ({ value: p.name, label: p.name.replace("_", " ") }));

// One speaker's voice: a draft that is saved, or tried on the speaker's first line, on request.
export function VoiceChooser({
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
        <SelectMenu label={`Mode for ${speaker}`} value={draft.mode} options={MODES} onChange={(mode) => set({ mode: mode as ScriptVoice["mode"] })} />
        <SelectMenu label={`Language for ${speaker}`} value={draft.language ?? "en"} options={LANGUAGES} onChange={(language) => set({ language })} />
        {draft.mode === "custom" && (
          <SelectMenu label={`Preset for ${speaker}`} value={draft.speaker ?? ""} options={PRESETS} onChange={(name) => set({ speaker: name })} />
        )}
        {draft.mode === "design" && (
          <DropdownMenu>
            <DropdownMenuTrigger asChild>
              <Button variant="outline" aria-label={`Description preset for ${speaker}`}>
                Start from…
                <ChevronDown className="h-4 w-4 opacity-60" aria-hidden />
              </Button>
            </DropdownMenuTrigger>
            <DropdownMenuContent align="start">
              {designPresets.map((p) => (
                <DropdownMenuItem key={p.name} onSelect={() => set({ instruct: p.instruct })}>
                  {p.name}
                </DropdownMenuItem>
              ))}
            </DropdownMenuContent>
          </DropdownMenu>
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
