import { useEffect, useState } from "react";
import { GetSettings, SetSetting } from "../../bridge";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../ui/card";
import { Input } from "../ui/input";
import { SelectMenu } from "../ui/select-menu";
import { toast } from "../ui/toaster";

const modes = [
  { value: "", label: "Automatic (retry when a transcription engine is installed)" },
  { value: "retry", label: "Retry failing chunks, then flag" },
  { value: "flag", label: "Flag failing chunks only" },
  { value: "off", label: "Off" },
];

// The three settings of the quality check. The back-end holds their ranges and says why a value
// is refused; the field then goes back to the stored value. The number fields wait for the stored
// values, which would otherwise come in over what was typed.
export function QualitySettings() {
  const [stored, setStored] = useState({ qc_mode: "", qc_max_wer: "0.2", qc_retries: "2" });
  const [draft, setDraft] = useState(stored);
  const [loaded, setLoaded] = useState(false);

  useEffect(() => {
    GetSettings()
      .then((s) => {
        const v = { qc_mode: s?.qc_mode ?? "", qc_max_wer: s?.qc_max_wer || "0.2", qc_retries: s?.qc_retries || "2" };
        setStored(v);
        setDraft(v);
      })
      .catch((e) => console.error("load settings:", e))
      .finally(() => setLoaded(true));
  }, []);

  const save = async (key: keyof typeof stored, value: string) => {
    const next = value.trim();
    if (next === stored[key]) return;
    try {
      await SetSetting(key, next);
      setStored((s) => ({ ...s, [key]: next }));
      setDraft((d) => ({ ...d, [key]: next }));
      toast.success("Setting updated");
    } catch (e) {
      setDraft((d) => ({ ...d, [key]: stored[key] }));
      toast.error(e instanceof Error ? e.message : String(e));
    }
  };

  return (
    <Card data-testid="quality-check">
      <CardHeader>
        <CardTitle>Quality check</CardTitle>
        <CardDescription>
          Every generated chunk is transcribed and compared with its text. A chunk whose words differ by more than the
          limit, or whose audio shows long silences, clipping or a pace its text cannot explain, is spoken again or
          flagged for review.
        </CardDescription>
      </CardHeader>
      <CardContent className="grid gap-3 sm:grid-cols-3">
        <label className="flex flex-col gap-1 text-sm">
          Mode
          <SelectMenu label="Quality check mode" value={draft.qc_mode} options={modes} onChange={(v) => void save("qc_mode", v)} />
        </label>
        <label className="flex flex-col gap-1 text-sm">
          Word error limit (0 to 1)
          <Input
            type="number"
            min={0}
            max={1}
            step={0.05}
            value={draft.qc_max_wer}
            disabled={!loaded}
            onChange={(e) => setDraft({ ...draft, qc_max_wer: e.target.value })}
            onBlur={() => void save("qc_max_wer", draft.qc_max_wer)}
          />
        </label>
        <label className="flex flex-col gap-1 text-sm">
          Attempts again per chunk (0 to 5)
          <Input
            type="number"
            min={0}
            max={5}
            step={1}
            value={draft.qc_retries}
            disabled={!loaded}
            onChange={(e) => setDraft({ ...draft, qc_retries: e.target.value })}
            onBlur={() => void save("qc_retries", draft.qc_retries)}
          />
        </label>
      </CardContent>
    </Card>
  );
}
