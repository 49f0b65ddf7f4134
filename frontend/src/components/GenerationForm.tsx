import { Pause, Send } from "lucide-react";
import { type ReactNode, useCallback, useEffect, useRef, useState } from "react";
import { GetSettings } from "../bridge";
import { defaultTitle } from "../lib/format";
import { type GenerationRequest, type Settings, blank } from "../lib/generation";
import { defaultChunkChars, formatLength, maxSpeechChars, pauseTag, speedRange, textStats } from "../lib/speechText";
import { useProjectAndPlugins } from "../lib/useProjectContext";
import { useTextStats } from "../lib/useTextStats";
import { EnhanceToggle, LanguageDialog } from "./GenerationControls";
import { Button } from "./ui/button";
import { Card, CardContent } from "./ui/card";
import { Input } from "./ui/input";
import { Slider } from "./ui/slider";
import { Textarea } from "./ui/textarea";
import { toast } from "./ui/toaster";

// The chunk size the back-end splits with, read once per form.
function useChunkChars(): number {
  const [chars, setChars] = useState(defaultChunkChars);
  useEffect(() => {
    let live = true;
    GetSettings()
      .then((s) => {
        const n = Number.parseInt(s?.tts_chunk_chars ?? "", 10);
        if (live && n >= 100 && n <= 5000) setChars(n);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);
  return chars;
}

// What every generation view holds: the project and its plugins, a title that starts as the
// project's default, the text and the settings; the request they make, and the checks that every
// send begins with (the view adds its own after them).
export function useGenerationForm(projectId: string, initialSettings: Settings) {
  const { project, qwen } = useProjectAndPlugins(projectId);
  const [title, setTitle] = useState("");
  const [text, setText] = useState("");
  const [settings, setSettings] = useState<Settings>(initialSettings);
  useEffect(() => {
    setTitle(defaultTitle(project?.name));
  }, [project]);
  const patchSettings = useCallback((patch: Partial<Settings>) => setSettings((s) => ({ ...s, ...patch })), []);
  const request: GenerationRequest = { projectId, title, text, settings };
  const checks: Array<[boolean, string]> = [
    [!qwen.enabled, "Qwen not available"],
    [blank(title), "Missing title"],
    [blank(text), "Missing text"],
  ];
  return { qwen, title, setTitle, text, setText, settings, setSettings, patchSettings, request, checks };
}

export type GenerationFormState = ReturnType<typeof useGenerationForm>;

// The title and text every generation view starts with, its row of controls (the language first,
// the view's own, the enhance switch last) and the send button.
export function GenerationForm({
  heading,
  form,
  languageDescription,
  controls,
  onSend,
  children,
}: {
  heading: string;
  form: GenerationFormState;
  languageDescription: string;
  controls: ReactNode;
  onSend: () => void;
  children?: ReactNode;
}) {
  const { title, setTitle: onTitle, text, setText: onText, settings, patchSettings } = form;
  const speed = settings.speed;
  const id = heading.toLowerCase().replace(/\s+/g, "-");
  const area = useRef<HTMLTextAreaElement>(null);
  const chunkChars = useChunkChars();
  // Counted behind the typing: a chapter-long text must not make keystrokes wait.
  const stats = useTextStats(text, chunkChars, speed);

  const insertPause = () => {
    const el = area.current;
    const start = el?.selectionStart ?? text.length;
    const end = el?.selectionEnd ?? start;
    const before = text.slice(0, start);
    const tag = (before && !/\s$/.test(before) ? " " : "") + pauseTag(1) + " ";
    onText(before + tag + text.slice(end));
    requestAnimationFrame(() => {
      if (!el) return;
      el.focus();
      el.setSelectionRange(start + tag.length, start + tag.length);
    });
  };
  const send = () => {
    for (const w of textStats(text, chunkChars, speed).warnings) toast.warning(w);
    onSend();
  };
  return (
    <section aria-labelledby={`${id}-title`} className="mx-auto max-w-5xl space-y-4">
      <h1 id={`${id}-title`} className="text-2xl font-semibold">
        {heading}
      </h1>
      <Card>
        <CardContent className="space-y-4 pt-5">
          <Input aria-label="Title" placeholder="Enter title here..." value={title} onChange={(e) => onTitle(e.target.value)} />
          <Textarea
            ref={area}
            aria-label="Text"
            // The browser's spell checker re-reads a chapter on every keystroke.
            spellCheck={text.length <= 20000}
            placeholder="Enter the text you want your voice to say here..."
            className="min-h-[220px] text-base"
            value={text}
            onChange={(e) => onText(e.target.value)}
          />
          <div className="flex flex-wrap items-center gap-x-4 gap-y-2 text-xs text-slate-400">
            <span aria-label="Text statistics" data-chunks={stats.chunks}
              className={stats.chars > maxSpeechChars ? "text-red-400" : undefined}>
              {stats.chars.toLocaleString("en")} characters · {stats.chunks} {stats.chunks === 1 ? "chunk" : "chunks"} · about{" "}
              {formatLength(stats.seconds)}
              {stats.chars > maxSpeechChars ? ` · at most ${maxSpeechChars.toLocaleString("en")} characters` : ""}
            </span>
            <label className="flex w-56 items-center gap-2">
              <span>Speed</span>
              <Slider label="Speed" value={speed} min={speedRange.min} max={speedRange.max} step={0.05} onValueChange={(v) => patchSettings({ speed: v })} />
              <span className="w-10 font-mono">{speed.toFixed(2)}x</span>
            </label>
          </div>
          <div className="flex flex-wrap items-center gap-2">
            <Button variant="outline" onClick={insertPause} title="Insert a pause of one second at the cursor">
              <Pause className="h-4 w-4" aria-hidden />
              Pause
            </Button>
            <LanguageDialog value={settings.language} onChange={(language) => patchSettings({ language })} description={languageDescription} />
            {controls}
            <EnhanceToggle id={`${id}-enhance`} checked={settings.enhance_audio} onChange={(v) => patchSettings({ enhance_audio: v })} />
            <Button className="ml-auto" disabled={!form.qwen.enabled || blank(text)} onClick={send}>
              <Send className="h-4 w-4" aria-hidden />
              Send
            </Button>
          </div>
        </CardContent>
      </Card>
      {children}
    </section>
  );
}
