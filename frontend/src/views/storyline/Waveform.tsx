import { memo, useEffect, useRef } from "react";
import { drawPeaks, loadPeaks } from "../../lib/media";
import { WAVE_HEIGHT } from "./timeline";

export const Waveform = memo(function Waveform({ url, seconds, width, muted }: { url: string | null; seconds: number; width: number; muted: boolean }) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    let live = true;
    const canvas = ref.current;
    if (!canvas || !url) return;
    // Wide clips at high zoom are drawn at a capped resolution and stretched.
    canvas.width = Math.max(1, Math.min(4096, Math.round(width)));
    canvas.height = WAVE_HEIGHT;
    loadPeaks(url).then((peaks) => {
      if (live && peaks) drawPeaks(canvas, peaks, seconds, muted ? "#64748b" : "#8fa9dd");
    });
    return () => {
      live = false;
    };
  }, [url, seconds, width, muted]);
  return <canvas ref={ref} className="block w-full" style={{ height: WAVE_HEIGHT }} aria-hidden />;
});
