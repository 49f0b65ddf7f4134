import { useSyncExternalStore } from "react";

// The playhead's time, kept outside React state: a tick re-renders only the components that
// read it (the playhead and the time), not the timeline.
export function createClock() {
  let time = 0;
  const listeners = new Set<() => void>();
  return {
    get: () => time,
    set(t: number) {
      if (t === time) return;
      time = t;
      listeners.forEach((l) => l());
    },
    subscribe(l: () => void) {
      listeners.add(l);
      return () => void listeners.delete(l);
    },
  };
}

export type Clock = ReturnType<typeof createClock>;

export const usePlayhead = (clock: Clock) => useSyncExternalStore(clock.subscribe, clock.get);
