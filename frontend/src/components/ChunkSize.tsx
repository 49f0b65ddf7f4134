import { useEffect, useState } from "react";
import { GetSettings, SetSetting } from "../bridge";
import { defaultChunkChars } from "../lib/speechText";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "./ui/card";
import { Input } from "./ui/input";
import { toast } from "./ui/toaster";

const KEY = "tts_chunk_chars";
const DEFAULT = String(defaultChunkChars);

// The size of the pieces a long text is spoken in. The back-end holds the allowed range and says
// why a value is refused; the field then goes back to the stored value. The field waits for the
// stored value: typed into earlier, the arriving value would overwrite what the user typed.
export function ChunkSize() {
  const [stored, setStored] = useState(DEFAULT);
  const [value, setValue] = useState(DEFAULT);
  const [loaded, setLoaded] = useState(false);

  useEffect(() => {
    GetSettings()
      .then((s) => {
        const v = s?.tts_chunk_chars || DEFAULT;
        setStored(v);
        setValue(v);
      })
      .catch((e) => console.error("load settings:", e))
      .finally(() => setLoaded(true));
  }, []);

  const save = async () => {
    const next = value.trim();
    if (next === stored) return;
    try {
      await SetSetting(KEY, next);
      setStored(next);
      toast.success("Setting updated");
    } catch (e) {
      setValue(stored);
      toast.error(e instanceof Error ? e.message : String(e));
    }
  };

  return (
    <Card data-testid="chunk-size">
      <CardHeader>
        <CardTitle>Long texts</CardTitle>
        <CardDescription>
          A text longer than this is spoken in pieces of at most this many characters, cut at sentence ends, and joined into
          one recording (100 to 5,000). Smaller pieces show progress sooner and lose less when one fails.
        </CardDescription>
      </CardHeader>
      <CardContent>
        <label className="flex max-w-xs flex-col gap-1 text-sm">
          Characters per request
          <Input
            type="number"
            inputMode="numeric"
            min={100}
            max={5000}
            step={50}
            value={value}
            disabled={!loaded}
            onChange={(e) => setValue(e.target.value)}
            onBlur={() => void save()}
            onKeyDown={(e) => {
              if (e.key === "Enter") void save();
            }}
          />
        </label>
      </CardContent>
    </Card>
  );
}
