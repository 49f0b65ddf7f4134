import { BookUser, Check, Pause, Play, Save, X } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { ListVoices, type Voice, type VoiceMode } from "../bridge";
import { languages } from "../lib/generation";
import { cn } from "../lib/utils";
import { freeName, modeLabels, searchVoices, voiceSummary } from "../views/voices/voiceForm";
import { Badge } from "./ui/badge";
import { Button } from "./ui/button";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "./ui/dialog";
import { IconButton } from "./ui/icon-button";
import { Input } from "./ui/input";
import { toast } from "./ui/toaster";
import { useSamplePlayer } from "./useSamplePlayer";
import { VoiceNameDialog } from "./VoiceNameDialog";

const languageName = (code: string) => languages.find((l) => l.code === code)?.name ?? code;

const modeNouns: Record<VoiceMode, string> = { clone: "cloned", design: "designed", custom: "preset" };

// The library's voices of one mode in a generation view: choosing one fills the view's form, and
// "Save as voice" keeps the form as it stands as a voice of the library. The view decides what a
// voice fills in and how the form is saved.
export function VoicePicker({
  mode,
  chosen,
  onChoose,
  onClear,
  onSave,
  saveBlocked,
  suggestedName,
}: {
  mode: VoiceMode;
  // the voice the form still speaks with, if any
  chosen: Voice | null;
  onChoose: (voice: Voice) => void;
  onClear?: () => void;
  onSave: (name: string, tags: string[]) => Promise<Voice>;
  // why the form cannot be saved yet (the first missing field), or null
  saveBlocked: string | null;
  suggestedName: string;
}) {
  const [voices, setVoices] = useState<Voice[]>([]);
  const [open, setOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const [query, setQuery] = useState("");
  const samples = useSamplePlayer();

  const load = useCallback(() => {
    ListVoices().then(
      (list) => setVoices(list ?? []),
      (e) => console.error("list voices:", e),
    );
  }, []);
  useEffect(load, [load]);

  const ofMode = voices.filter((v) => v.mode === mode);
  const shown = searchVoices(ofMode, query);

  const choose = (v: Voice) => {
    samples.stop();
    setOpen(false);
    onChoose(v);
    toast.info(`Voice "${v.name}" loaded`);
  };

  return (
    <>
      <div className="flex items-center">
        <Button
          variant="outline"
          className={cn(chosen && "rounded-r-none border-accent/60")}
          onClick={() => {
            setQuery("");
            load();
            setOpen(true);
          }}
          aria-label={chosen ? `Library voice: ${chosen.name}` : "Library voice"}
        >
          <BookUser className="h-4 w-4" aria-hidden />
          <span className="max-w-[12rem] truncate">{chosen ? chosen.name : "Library voice"}</span>
        </Button>
        {chosen && onClear && (
          <Button variant="outline" size="icon" className="h-9 rounded-l-none border-l-0 border-accent/60" aria-label="Stop using the library voice" onClick={onClear}>
            <X className="h-4 w-4" />
          </Button>
        )}
      </div>
      <Button
        variant="outline"
        onClick={() => {
          if (saveBlocked) {
            toast.error(saveBlocked);
            return;
          }
          setSaving(true);
        }}
      >
        <Save className="h-4 w-4" aria-hidden />
        Save as voice
      </Button>

      <Dialog
        open={open}
        onOpenChange={(o) => {
          if (!o) samples.stop();
          setOpen(o);
        }}
      >
        <DialogContent className="max-w-2xl">
          <DialogHeader>
            <DialogTitle>Choose a voice</DialogTitle>
            <DialogDescription>The {modeNouns[mode]} voices of your library. Choosing one fills in the form.</DialogDescription>
          </DialogHeader>
          <Input aria-label="Search voices" placeholder="Search by name, tag or description..." value={query} onChange={(e) => setQuery(e.target.value)} />
          {shown.length === 0 ? (
            <p className="py-6 text-center text-sm text-slate-400">
              {ofMode.length === 0 ? `No ${modeNouns[mode]} voices yet. "Save as voice" keeps the current form as one.` : "No voice matches the search."}
            </p>
          ) : (
            <ul className="grid max-h-[55vh] gap-2 overflow-y-auto pr-1" aria-label="Library voices">
              {shown.map((v) => {
                const on = chosen?.id === v.id;
                return (
                  <li key={v.id} className="flex items-center gap-2">
                    <button
                      type="button"
                      aria-label={v.name}
                      aria-pressed={on}
                      onClick={() => choose(v)}
                      className={cn(
                        "flex min-w-0 flex-1 flex-col gap-1 rounded-md border px-3 py-2 text-left text-sm transition-colors",
                        "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent",
                        on ? "border-accent bg-accent/10" : "border-slate-700 hover:bg-slate-800",
                      )}
                    >
                      <span className="flex items-center gap-2">
                        <span className="min-w-0 flex-1 truncate font-medium">{v.name}</span>
                        <Badge tone="muted">{languageName(v.language)}</Badge>
                        {v.tags.slice(0, 3).map((t) => (
                          <Badge key={t} tone="info">
                            {t}
                          </Badge>
                        ))}
                        {on && <Check className="h-4 w-4 text-accent" aria-hidden />}
                      </span>
                      <span className="truncate text-xs text-slate-400">{voiceSummary(v) || modeLabels[v.mode]}</span>
                    </button>
                    <IconButton
                      label={samples.playing === v.id ? `Stop the sample of ${v.name}` : `Play the sample of ${v.name}`}
                      variant="secondary"
                      disabled={!v.sample_url}
                      onClick={() => v.sample_url && samples.toggle(v.id, v.sample_url)}
                    >
                      {samples.playing === v.id ? <Pause className="h-4 w-4" /> : <Play className="h-4 w-4" />}
                    </IconButton>
                  </li>
                );
              })}
            </ul>
          )}
        </DialogContent>
      </Dialog>

      <VoiceNameDialog
        open={saving}
        title="Save as voice"
        description="Keeps this form's voice in the library, for this and every other project."
        initialName={freeName(suggestedName, voices)}
        onClose={() => setSaving(false)}
        onSubmit={async (name, tags) => {
          const v = await onSave(name, tags);
          setVoices((list) => [...list.filter((x) => x.id !== v.id), v]);
          toast.success(`Voice "${v.name}" saved in the library`);
        }}
      />
    </>
  );
}
