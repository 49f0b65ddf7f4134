import { Check, Languages, SlidersHorizontal } from "lucide-react";
import { languages, sampleRates, type Settings, type Tuning } from "../lib/generation";
import { cn } from "../lib/utils";
import { Button } from "./ui/button";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle, DialogTrigger } from "./ui/dialog";
import { Slider } from "./ui/slider";
import { Switch } from "./ui/switch";

export function LanguageDialog({
  value,
  onChange,
  description,
}: {
  value: string;
  onChange: (code: string) => void;
  description: string;
}) {
  return (
    <Dialog>
      <DialogTrigger asChild>
        <Button variant="outline">
          <Languages className="h-4 w-4" aria-hidden />
          Language
        </Button>
      </DialogTrigger>
      <DialogContent className="max-w-sm">
        <DialogHeader>
          <DialogTitle>Select Language</DialogTitle>
          <DialogDescription>{description}</DialogDescription>
        </DialogHeader>
        <div role="radiogroup" aria-label="Language" className="grid grid-cols-2 gap-2">
          {languages.map((l) => (
            <button
              key={l.code}
              type="button"
              role="radio"
              aria-checked={value === l.code}
              onClick={() => onChange(l.code)}
              className={cn(
                "flex items-center justify-between rounded-md border px-3 py-2 text-left text-sm transition-colors",
                "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent",
                value === l.code ? "border-accent bg-accent/10 text-slate-100" : "border-slate-700 hover:bg-slate-800",
              )}
            >
              {l.name}
              {value === l.code && <Check className="h-4 w-4 text-accent" aria-hidden />}
            </button>
          ))}
        </div>
      </DialogContent>
    </Dialog>
  );
}

function SliderRow({
  label,
  value,
  shown,
  ...rest
}: {
  label: string;
  value: number;
  shown: string;
  min: number;
  max: number;
  step: number;
  onValueChange: (v: number) => void;
}) {
  return (
    <div className="grid gap-2">
      <div className="flex justify-between text-sm">
        <span>{label}</span>
        <span className="font-mono text-slate-400">{shown}</span>
      </div>
      <Slider label={label} value={value} {...rest} />
    </div>
  );
}

// The four sliders. The sample rate slider moves over the index of the allowed rates.
export function TuningSliders({ tuning, onChange }: { tuning: Tuning; onChange: (t: Tuning) => void }) {
  const rateIndex = Math.max(0, sampleRates.indexOf(tuning.sample_rate as (typeof sampleRates)[number]));
  return (
    <div className="grid gap-5">
      <SliderRow label="Temperature" value={tuning.temperature} shown={tuning.temperature.toFixed(2)} min={0.1} max={1} step={0.01}
        onValueChange={(v) => onChange({ ...tuning, temperature: v })} />
      <SliderRow label="Top P" value={tuning.top_p} shown={tuning.top_p.toFixed(2)} min={0.1} max={1} step={0.01}
        onValueChange={(v) => onChange({ ...tuning, top_p: v })} />
      <SliderRow label="Top K" value={tuning.top_k} shown={String(tuning.top_k)} min={1} max={100} step={1}
        onValueChange={(v) => onChange({ ...tuning, top_k: v })} />
      <SliderRow label="Sample Rate" value={rateIndex} shown={`${sampleRates[rateIndex]} Hz`} min={0} max={sampleRates.length - 1} step={1}
        onValueChange={(v) => onChange({ ...tuning, sample_rate: sampleRates[v] })} />
    </div>
  );
}

export function tuningOf(s: Settings): Tuning {
  return { temperature: s.temperature, top_p: s.top_p, top_k: s.top_k, sample_rate: s.sample_rate };
}

export function PresetButtons({
  presets,
  selected,
  onSelect,
}: {
  presets: Array<{ name: string }>;
  selected: string;
  onSelect: (name: string) => void;
}) {
  return (
    <div role="group" aria-label="Presets" className="flex flex-wrap gap-2">
      {presets.map((p) => (
        <Button key={p.name} size="sm" variant={p.name === selected ? "default" : "outline"} aria-pressed={p.name === selected}
          onClick={() => onSelect(p.name)}>
          {p.name}
        </Button>
      ))}
    </div>
  );
}

export function SettingsDialog({
  title,
  description,
  trigger,
  children,
}: {
  title: string;
  description?: string;
  trigger: string;
  children: React.ReactNode;
}) {
  return (
    <Dialog>
      <DialogTrigger asChild>
        <Button variant="outline">
          <SlidersHorizontal className="h-4 w-4" aria-hidden />
          {trigger}
        </Button>
      </DialogTrigger>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>{title}</DialogTitle>
          {description && <DialogDescription>{description}</DialogDescription>}
        </DialogHeader>
        {children}
      </DialogContent>
    </Dialog>
  );
}

export function EnhanceToggle({ checked, onChange, id }: { checked: boolean; onChange: (v: boolean) => void; id: string }) {
  return (
    <div className="flex items-center gap-2">
      <Switch id={id} checked={checked} onCheckedChange={onChange} />
      <label htmlFor={id} className="text-sm">
        Enhance Audio
      </label>
    </div>
  );
}
