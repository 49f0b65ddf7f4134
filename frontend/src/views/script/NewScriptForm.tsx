import { FileText, FolderOpen } from "lucide-react";
import { Button } from "../../components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "../../components/ui/card";
import { Input } from "../../components/ui/input";
import { SelectMenu } from "../../components/ui/select-menu";
import { Textarea } from "../../components/ui/textarea";
import { LinesTable } from "./LinesTable";
import { formatForFile } from "./lines";
import { useScriptPreview } from "./useScriptPreview";

const FORMATS = [
  { value: "", label: "Detect" },
  { value: "dialogue", label: "Dialogue (Name: text)" },
  { value: "lines", label: "One line per utterance" },
  { value: "csv", label: "CSV (speaker, text)" },
  { value: "srt", label: "SubRip subtitles" },
];

// A script not yet created. The view holds it, so that it survives a look at another script.
export interface ScriptDraft {
  name: string;
  text: string;
  format: string;
}

export const emptyDraft: ScriptDraft = { name: "", text: "", format: "" };

// A new script, pasted or read from a file, with the lines the back-end reads from it shown as it
// is typed; it can be created once it parses and has a name.
export function NewScriptForm({
  draft,
  onDraft,
  onCreate,
}: {
  draft: ScriptDraft;
  onDraft: (patch: Partial<ScriptDraft>) => void;
  onCreate: () => void;
}) {
  const { name, text, format } = draft;
  const { preview, error } = useScriptPreview(text, format);

  const openFile = async (file: File | undefined) => {
    if (!file) return;
    const content = await file.text();
    onDraft({ text: content, format: formatForFile(file.name), ...(name ? {} : { name: file.name.replace(/\.[^.]+$/, "") }) });
  };

  return (
    <Card>
      <CardHeader>
        <CardTitle>New script</CardTitle>
      </CardHeader>
      <CardContent className="space-y-3">
        <div className="flex flex-wrap gap-2">
          <Input aria-label="Script name" placeholder="Script name" value={name} onChange={(e) => onDraft({ name: e.target.value })} className="max-w-xs" />
          <SelectMenu label="Script format" value={format} options={FORMATS} onChange={(f) => onDraft({ format: f })} />
          <label className="inline-flex h-9 cursor-pointer items-center gap-2 rounded-md border border-slate-700 px-3 text-sm hover:bg-slate-800">
            <FolderOpen className="h-4 w-4" /> Open file
            <input type="file" accept=".txt,.csv,.srt,.vtt" className="hidden" aria-label="Script file" onChange={(e) => void openFile(e.target.files?.[0])} />
          </label>
          <Button onClick={onCreate} disabled={!preview || name.trim() === ""}>
            <FileText className="h-4 w-4" /> Create script
          </Button>
        </div>
        <Textarea aria-label="Script text" placeholder={"Anna: Good morning.\nBen: Morning!"} value={text} onChange={(e) => onDraft({ text: e.target.value })} className="min-h-40 font-mono" />
        {error && <p className="text-sm text-red-400">{error}</p>}
        {preview && (
          <>
            <p className="text-sm text-slate-400">
              {preview.lines.length} lines, {preview.speakers.length} speakers ({preview.format})
            </p>
            {preview.warnings.map((w) => (
              <p key={w} className="text-sm text-amber-300">
                {w}
              </p>
            ))}
            <LinesTable lines={preview.lines} live={new Map()} editable={false} />
          </>
        )}
      </CardContent>
    </Card>
  );
}
