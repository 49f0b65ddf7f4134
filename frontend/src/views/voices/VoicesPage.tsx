import { BookUser, Upload } from "lucide-react";
import { useCallback, useDeferredValue, useEffect, useMemo, useState } from "react";
import { DeleteVoice, ImportVoice, ListVoices, type Voice, type VoiceMode } from "../../bridge";
import { ConfirmDialog, type ConfirmRequest } from "../../components/ConfirmDialog";
import { useSamplePlayer } from "../../components/useSamplePlayer";
import { Button } from "../../components/ui/button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../../components/ui/card";
import { Input } from "../../components/ui/input";
import { toast } from "../../components/ui/toaster";
import { cn } from "../../lib/utils";
import { VoiceDetails } from "./VoiceDetails";
import { VoiceList } from "./VoiceList";
import { modeLabels, searchVoices, upsertVoice } from "./voiceForm";

const filters: Array<{ value: VoiceMode | "all"; label: string }> = [
  { value: "all", label: "All" },
  { value: "clone", label: modeLabels.clone },
  { value: "design", label: modeLabels.design },
  { value: "custom", label: modeLabels.custom },
];

// Every voice of the library, for every project: play, rename, tag, preview, export, import and
// delete.
export default function VoicesPage() {
  const [voices, setVoices] = useState<Voice[] | null>(null);
  const [query, setQuery] = useState("");
  const [mode, setMode] = useState<VoiceMode | "all">("all");
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const samples = useSamplePlayer();
  // Typing stays quick however long the list: the filtering follows a step behind.
  const deferredQuery = useDeferredValue(query);

  const load = useCallback(() => {
    ListVoices().then(
      (list) => setVoices(list ?? []),
      (e) => {
        console.error("list voices:", e);
        setVoices([]);
      },
    );
  }, []);
  useEffect(load, [load]);

  const all = voices ?? [];
  const shown = useMemo(() => searchVoices(all, deferredQuery, mode), [all, deferredQuery, mode]);
  const counts = useMemo(() => {
    const c: Record<string, number> = { all: all.length, clone: 0, design: 0, custom: 0 };
    for (const v of all) c[v.mode]++;
    return c;
  }, [all]);
  // The details follow the selection a step behind, in slices the browser can interrupt, so
  // running down the list with the arrow keys never waits for a panel of players and menus.
  const detailsId = useDeferredValue(selectedId);
  const selected = all.find((v) => v.id === detailsId) ?? null;

  const changed = useCallback((v: Voice) => setVoices((list) => upsertVoice(list ?? [], v)), []);

  const importVoice = async () => {
    try {
      const v = await ImportVoice();
      if (!v) return;
      changed(v);
      setSelectedId(v.id);
      toast.success(`Voice "${v.name}" imported`);
    } catch (e) {
      toast.error(String(e));
    }
  };

  const remove = (v: Voice) =>
    setConfirm({
      title: `Delete voice "${v.name}"?`,
      description: "The voice and its recordings leave the library. Scripts whose cast uses it keep what they need and go on working.",
      action: async () => {
        try {
          await DeleteVoice(v.id);
          setVoices((list) => (list ?? []).filter((x) => x.id !== v.id));
          if (samples.playing === v.id) samples.stop();
          setSelectedId((id) => (id === v.id ? null : id));
          toast.success("Voice deleted");
        } catch (e) {
          toast.error(String(e));
        }
      },
    });

  return (
    <section aria-labelledby="voices-title" className="mx-auto max-w-6xl space-y-6">
      <div className="flex flex-wrap items-end justify-between gap-3">
        <div>
          <h1 id="voices-title" className="text-2xl font-semibold">
            Voices
          </h1>
          <p className="text-sm text-slate-400">Voices you keep, for every project. Save them from the generation views, or import one.</p>
        </div>
        <Button variant="outline" onClick={() => void importVoice()}>
          <Upload className="h-4 w-4" aria-hidden />
          Import
        </Button>
      </div>

      <div className="grid grid-cols-1 gap-6 lg:grid-cols-5">
        <Card className="lg:col-span-3 lg:self-start">
          <CardHeader className="gap-3">
            <div className="flex flex-wrap items-center gap-2">
              <Input aria-label="Search voices" placeholder="Search by name, tag or description..." className="min-w-[12rem] flex-1"
                value={query} onChange={(e) => setQuery(e.target.value)} />
              <div role="radiogroup" aria-label="Mode" className="inline-flex h-9 items-center rounded-lg bg-slate-800 p-1 text-slate-400">
                {filters.map((f) => (
                  <button
                    key={f.value}
                    type="button"
                    role="radio"
                    aria-checked={mode === f.value}
                    onClick={() => setMode(f.value)}
                    className={cn(
                      "inline-flex items-center gap-1 rounded-md px-2.5 py-1 text-sm font-medium transition-colors",
                      "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent",
                      mode === f.value && "bg-panel text-slate-100",
                    )}
                  >
                    {f.label}
                    <span className="text-xs tabular-nums text-slate-500">{counts[f.value]}</span>
                  </button>
                ))}
              </div>
            </div>
          </CardHeader>
          <CardContent>
            {voices === null ? (
              <p className="py-8 text-center text-sm text-slate-400">Loading...</p>
            ) : all.length === 0 ? (
              <div className="flex flex-col items-center gap-2 py-12 text-center text-sm text-slate-400">
                <BookUser className="h-8 w-8 text-slate-600" aria-hidden />
                <p>No voices yet.</p>
                <p>"Save as voice" in Voice Design, Voice Clone or Preset Voices keeps a voice here; "Keep this voice" keeps a designed take.</p>
              </div>
            ) : shown.length === 0 ? (
              <p className="py-8 text-center text-sm text-slate-400">No voice matches the search.</p>
            ) : (
              <VoiceList
                voices={shown}
                selectedId={selectedId}
                onSelect={setSelectedId}
                playing={samples.playing}
                onPlay={(v) => v.sample_url && samples.toggle(v.id, v.sample_url)}
              />
            )}
          </CardContent>
        </Card>

        <Card className="lg:col-span-2 lg:self-start">
          <CardHeader>
            <CardTitle>{selected ? selected.name : "Voice"}</CardTitle>
            {!selected && <CardDescription>Choose a voice in the list to see and change it.</CardDescription>}
          </CardHeader>
          <CardContent>{selected && <VoiceDetails key={selected.id} voice={selected} onChanged={changed} onDelete={remove} />}</CardContent>
        </Card>
      </div>
      <ConfirmDialog request={confirm} onClose={() => setConfirm(null)} />
    </section>
  );
}
