import { useCallback, useEffect, useEffectEvent, useState } from "react";
import { createClock } from "./clock";
import { Players } from "./players";
import { useStorylineTestHook } from "./testHook";
import { TICK_MS, type Track, advance } from "./timeline";

// One run of playback, from the playhead position it started at. Every start, including a
// restart from the same place, is a new object, so the effect below begins again.
interface Run {
  from: number;
}

// Playback of the open storyline: the clock that holds the playhead, the audio elements, and
// the run that sounds the clips and advances the playhead. The tracks and the length are read as
// they are when a run starts and at each tick, so that a moved clip or a longer timeline needs no
// restart (only a change of what is audible asks for one, through `replay`).
export function usePlayback(tracks: Track[], length: number) {
  const [players] = useState(() => new Players());
  const [clock] = useState(createClock);
  const [run, setRun] = useState<Run | null>(null);

  useEffect(() => players.sync(tracks), [players, tracks]);
  useEffect(() => () => players.releaseAll(), [players]);
  useStorylineTestHook(players);

  const sound = useEffectEvent((from: number) => players.play(tracks, from));
  const tick = useEffectEvent(() => {
    const next = advance(clock.get(), length);
    clock.set(next.time);
    if (next.ended) setRun(null);
  });

  useEffect(() => {
    if (!run) return;
    sound(run.from);
    const ticker = setInterval(tick, TICK_MS);
    return () => {
      clearInterval(ticker);
      players.stop();
    };
  }, [run, players]);

  // A run that would start at or past the end is no run: playback stops instead.
  const runFrom = useCallback((from: number): Run | null => (from < length ? { from } : null), [length]);

  const stop = useCallback(() => setRun(null), []);

  const toggle = useCallback(() => {
    const from = clock.get();
    setRun((r) => (r ? null : runFrom(from)));
  }, [clock, runFrom]);

  // Starts again from the playhead if playing: after the playhead was put elsewhere, or after a
  // change of which tracks are heard.
  const replay = useCallback(() => {
    const from = clock.get();
    setRun((r) => (r ? runFrom(from) : null));
  }, [clock, runFrom]);

  const seek = useCallback(
    (t: number) => {
      clock.set(t);
      replay();
    },
    [clock, replay],
  );

  const rewind = useCallback(() => {
    setRun(null);
    clock.set(0);
  }, [clock]);

  const toEnd = useCallback(() => {
    setRun(null);
    clock.set(length);
  }, [clock, length]);

  return { clock, playing: run !== null, toggle, stop, replay, seek, rewind, toEnd };
}

export type Playback = ReturnType<typeof usePlayback>;
