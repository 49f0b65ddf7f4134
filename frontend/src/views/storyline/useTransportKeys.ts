import { useEffect, useEffectEvent } from "react";

export interface TransportKeys {
  togglePlay: () => void;
  rewind: () => void;
  toEnd: () => void;
  zoomBy: (steps: number) => void;
}

// Space plays and pauses, Home and End go to either end, + and - zoom. Keys meant for a field, a
// dialog, the playhead handle or (for space) a focused button are left to them.
export function useTransportKeys(enabled: boolean, keys: TransportKeys) {
  const onKey = useEffectEvent((e: KeyboardEvent) => {
    const t = e.target as HTMLElement | null;
    if (!enabled || e.ctrlKey || e.metaKey || e.altKey) return;
    if (t?.closest("input, textarea, select, [contenteditable='true'], [role='dialog'], [role='slider']")) return;
    if (e.key === " " && t?.closest("button, a, [role='tab']")) return;
    if (e.key === " ") keys.togglePlay();
    else if (e.key === "Home") keys.rewind();
    else if (e.key === "End") keys.toEnd();
    else if (e.key === "+" || e.key === "=") keys.zoomBy(1);
    else if (e.key === "-" || e.key === "_") keys.zoomBy(-1);
    else return;
    e.preventDefault();
  });

  useEffect(() => {
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}
