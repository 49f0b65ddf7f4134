import { useEffect, useRef, useState } from "react";
import { textStats, type TextStats } from "./speechText";

// Below this a text is counted at once; above it the count waits for a pause in the typing and
// runs in a worker.
const syncLimit = 5000;
const settle = 150;

// The statistics of text, behind the typing for long texts.
export function useTextStats(text: string, chunkChars: number, speed: number): TextStats {
  const [stats, setStats] = useState<TextStats>(() => textStats(text.length > syncLimit ? "" : text, chunkChars, speed));
  const worker = useRef<Worker | null>(null);
  const last = useRef(0);

  useEffect(
    () => () => {
      worker.current?.terminate();
      worker.current = null;
    },
    [],
  );

  useEffect(() => {
    if (text.length <= syncLimit) {
      last.current++;
      setStats(textStats(text, chunkChars, speed));
      return;
    }
    const id = ++last.current;
    const timer = setTimeout(() => {
      try {
        if (!worker.current) {
          worker.current = new Worker(new URL("./speechStatsWorker.ts", import.meta.url), { type: "module" });
          worker.current.onmessage = (e: MessageEvent<{ id: number; stats: TextStats }>) => {
            if (e.data.id === last.current) setStats(e.data.stats);
          };
        }
        worker.current.postMessage({ id, text, chunkChars, speed });
      } catch {
        if (id === last.current) setStats(textStats(text, chunkChars, speed));
      }
    }, settle);
    return () => clearTimeout(timer);
  }, [text, chunkChars, speed]);

  return stats;
}
