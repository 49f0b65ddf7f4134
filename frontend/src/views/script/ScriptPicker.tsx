import type { ScriptData } from "../../bridge";
import { Card, CardContent, CardHeader, CardTitle } from "../../components/ui/card";
import { SelectMenu } from "../../components/ui/select-menu";

// The project's scripts, newest first, and "New script…" for the form; value "" is the form.
export function ScriptPicker({ scripts, value, onChange }: { scripts: ScriptData[]; value: string; onChange: (id: string) => void }) {
  const options = [{ value: "", label: "New script…" }, ...scripts.map((s) => ({ value: s.id, label: `${s.name} (${s.line_count} lines)` }))];
  return (
    <Card>
      <CardHeader>
        <CardTitle>Scripts</CardTitle>
      </CardHeader>
      <CardContent className="flex flex-wrap items-center gap-2">
        <SelectMenu label="Open script" value={value} options={options} onChange={onChange} className="min-w-64" />
      </CardContent>
    </Card>
  );
}
