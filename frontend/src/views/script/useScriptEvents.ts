import { type Dispatch, useCallback, useEffect, useEffectEvent, useRef } from "react";
import { GetScript, type JobEvent, onEvent } from "../../bridge";
import { toast } from "../../components/ui/toaster";
import { type ScriptAction, type ScriptState, hasUnfinished, reloadAfter } from "./scriptReducer";

// Jobs that end together (a fast service finishing line after line) give one reload.
const RELOAD_DELAY_MS = 300;
// The stream can lose events (a reconnect past its replay): while lines are unfinished the script
// is read again this often, so the view cannot stay behind for good.
const POLL_MS = 3000;

// Keeps the open script current: each job event goes to the reducer at once, a job that ends reads
// the script again (the take is placed, the error stored), and a slow poll runs while lines are
// unfinished. Returns the reload, for the view's own changes to the script.
export function useScriptEvents(state: ScriptState, dispatch: Dispatch<ScriptAction>) {
  const reload = useCallback(
    async (id: string) => {
      try {
        dispatch({ type: "reloaded", script: await GetScript(id) });
      } catch (e) {
        toast.error(String(e));
      }
    },
    [dispatch],
  );

  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const onJobEvent = useEffectEvent((event: JobEvent) => {
    dispatch({ type: "jobEvent", event });
    const id = state.active?.id;
    if (!id || !reloadAfter(state, event)) return;
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => void reload(id), RELOAD_DELAY_MS);
  });
  useEffect(() => {
    const stop = onEvent<JobEvent>("job_event", (e) => onJobEvent(e));
    return () => {
      stop();
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);

  const activeId = state.active?.id;
  const unfinished = hasUnfinished(state);
  useEffect(() => {
    if (!activeId || !unfinished) return;
    const t = setInterval(() => void reload(activeId), POLL_MS);
    return () => clearInterval(t);
  }, [activeId, unfinished, reload]);

  return reload;
}
