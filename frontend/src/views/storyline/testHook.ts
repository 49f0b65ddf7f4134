import { useEffect } from "react";
import { exposeTestHook, testHooksEnabled } from "../../lib/testHooks";
import type { Players } from "./players";

// The browser tests ask which clips playback has started: the page itself shows nothing of it.
export function useStorylineTestHook(players: Players) {
  useEffect(() => {
    if (!testHooksEnabled) return;
    return exposeTestHook("orvaneStoryline", { sounding: () => players.sounding() });
  }, [players]);
}
