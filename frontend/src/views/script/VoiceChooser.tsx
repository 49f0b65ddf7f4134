import { ChevronDown } from "lucide-react";
import { useEffect, useState } from "react";
import type { AudioRecord, ScriptVoice, Voice } from "../../bridge";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger } from "../../components/ui/dropdown-menu";
import { Input } from "../../components/ui/input";
import { SelectMenu } from "../../components/ui/select-menu";
import { Textarea } from "../../components/ui/textarea";
import { designPresets, languages, speakers as presetSpeakers } from "../../lib/generation";

const MODES = [
  { value: "library", label: "Library voice" },
  { value: "custom", label: "Preset voice" },
  { value: "design", label: "Designed voice" },
  { value: "clone", label: "Cloned voice" },
];
const modeNames = { custom: "preset", design: "designed", clone: "cloned" } as const;

// What a speaker is given: a voice of the library by id, or a voice described inline.
export type CastChoice = ScriptVoice | { voice_id: string };
const LANGUAGES = languages.map((l) => ({ value: l.code, label: l.name }));
const PRESETS = presetSpeakers.map((p) => ({ value: p.name, label: p.name.replace("_", " ") }));

// One speaker's voice: a draft that is saved, or tried on the speaker's first line, on request.
// A voice of the library is named by id; the cast keeps what it needs of it, so a voice deleted
// from the library later still speaks here.
export function VoiceChooser({
  speaker,
  voice,
  audio,
  library,
  onSave,
  onPreview,
}: {
  speaker: string;
  voice: ScriptVoice | null;
  audio: AudioRecord[];
  library: Voice[];
  onSave: (v: CastChoice) => void;
  onPreview: (v: CastChoice) => void;
}) {
  const [draft, setDraft] = useState<ScriptVoice>(voice ?? { mode: "custom", speaker: presetSpeakers[0].name, instruct: "" });
  // The library voice chosen, or null for a voice described here.
  const [libraryId, setLibraryId] = useState<string | null>(voice?.voice_id ?? null);
  useEffect(() => {
    if (voice) setDraft(voice);
    setLibraryId(voice?.voice_id ?? null);
  }, [voice]);
  const [noLibrary, setNoLibrary] = useState(false);
  const set = (patch: Partial<ScriptVoice>) => setDraft((d) => ({ ...d, ...patch }));
  const ids = new Set(draft.audio_ids ?? []);
  const choice: CastChoice = libraryId ? { voice_id: libraryId } : draft;
  const libraryOptions = library.map((v) => ({ value: v.id, label: `${v.name} (${modeNames[v.mode]})` }));
  if (libraryId && !library.some((v) => v.id === libraryId)) {
    // Deleted from the library since: the cast still holds it.
    libraryOptions.unshift({ value: libraryId, label: `${voice?.name ?? "Voice"} (no longer in the library)` });
  }
  const libraryName = voice?.voice_id ? (library.find((v) => v.id === voice.voice_id)?.name ?? voice.name ?? "library voice") : null;

  return (
    <div className="space-y-2 rounded-md border border-slate-800 p-3" data-speaker={speaker}>
      <div className="flex items-center justify-between gap-2">
        <span className="font-medium">{speaker}</span>
        {voice ? (
          <Badge tone="success" title={libraryName ? `${voice.mode} voice of the library` : undefined}>
            {libraryName ?? voice.mode}
          </Badge>
        ) : (
          <Badge tone="warning">no voice</Badge>
        )}
      </div>
      <div className="flex flex-wrap gap-2">
        <SelectMenu
          label={`Mode for ${speaker}`}
          value={libraryId ? "library" : draft.mode}
          options={MODES}
          onChange={(mode) => {
            if (mode === "library") {
              setLibraryId(voice?.voice_id ?? library[0]?.id ?? null);
              if (library.length === 0 && !voice?.voice_id) setNoLibrary(true);
              return;
            }
            setLibraryId(null);
            set({ mode: mode as ScriptVoice["mode"] });
          }}
        />
        {libraryId && (
          <SelectMenu label={`Library voice for ${speaker}`} value={libraryId} options={libraryOptions} onChange={setLibraryId} className="max-w-[16rem]" />
        )}
        {!libraryId && (
          <SelectMenu label={`Language for ${speaker}`} value={draft.language ?? "en"} options={LANGUAGES} onChange={(language) => set({ language })} />
        )}
        {!libraryId && draft.mode === "custom" && (
          <SelectMenu label={`Preset for ${speaker}`} value={draft.speaker ?? ""} options={PRESETS} onChange={(name) => set({ speaker: name })} />
        )}
        {!libraryId && draft.mode === "design" && (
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
      {noLibrary && !libraryId && <p className="text-sm text-slate-500">The library has no voices yet: save one from a generation view.</p>}
      {!libraryId && draft.mode !== "clone" && (
        <Textarea
          aria-label={`Description for ${speaker}`}
          placeholder={draft.mode === "design" ? "Describe the voice..." : "Optional: how the speaker should sound..."}
          value={draft.instruct ?? ""}
          onChange={(e) => set({ instruct: e.target.value })}
          className="min-h-16"
        />
      )}
      {!libraryId && draft.mode === "clone" && (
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
        <Button size="sm" onClick={() => onSave(choice)}>
          Save voice
        </Button>
        <Button size="sm" variant="outline" onClick={() => onPreview(choice)}>
          Preview
        </Button>
      </div>
    </div>
  );
}
