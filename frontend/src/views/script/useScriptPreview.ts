import { useEffect, useState } from "react";
import { ParseScript, type ParsedScript } from "../../bridge";

// Parsing waits for a pause in the typing: a long script is not parsed once per key.
const PARSE_DELAY_MS = 250;

// What the back-end makes of a script's text as it is typed: its lines, speakers and warnings,
// or the reason it cannot be read. Nothing for blank text.
export function useScriptPreview(text: string, format: string) {
  const [preview, setPreview] = useState<ParsedScript | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (text.trim() === "") {
      setPreview(null);
      setError(null);
      return;
    }
    const t = setTimeout(() => {
      ParseScript(text, format)
        .then((p) => {
          setPreview(p);
          setError(null);
        })
        .catch((e) => {
          setPreview(null);
          setError(String(e));
        });
    }, PARSE_DELAY_MS);
    return () => clearTimeout(t);
  }, [text, format]);
  return { preview, error };
}
