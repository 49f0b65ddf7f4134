import { useCallback, useEffect, useRef, useState } from "react";

// One sample sounding at a time for a whole list: pressing another voice's play stops the first,
// and a list of hundreds of voices holds one audio element, not hundreds of players.
export function useSamplePlayer() {
  const audio = useRef<HTMLAudioElement | null>(null);
  const [playing, setPlaying] = useState<string | null>(null);

  useEffect(
    () => () => {
      audio.current?.pause();
      audio.current = null;
    },
    [],
  );

  const toggle = useCallback(
    (key: string, url: string) => {
      const current = audio.current;
      current?.pause();
      if (current && playing === key) {
        setPlaying(null);
        return;
      }
      const a = new Audio(url);
      audio.current = a;
      a.onended = () => setPlaying((p) => (p === key ? null : p));
      a.onerror = () => setPlaying((p) => (p === key ? null : p));
      setPlaying(key);
      void a.play().catch((e) => {
        console.error(`play ${url}:`, e);
        setPlaying((p) => (p === key ? null : p));
      });
    },
    [playing],
  );

  const stop = useCallback(() => {
    audio.current?.pause();
    setPlaying(null);
  }, []);

  return { playing, toggle, stop };
}
