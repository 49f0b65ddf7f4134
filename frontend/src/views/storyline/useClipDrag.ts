import { type ActionDispatch, type PointerEvent as ReactPointerEvent, type RefObject, useCallback, useEffect, useRef } from "react";
import type { TimelineAction } from "./timelineReducer";
import { type Clip, TRACK_HEIGHT } from "./timeline";

// Turns pointer events into the reducer's drag actions: which lane is under the pointer and where
// the clip's left edge would be, keeping the pointer's offset inside the clip from where it was
// grabbed. Where the clip may land is the reducer's business.
export function useClipDrag(dispatch: ActionDispatch<[TimelineAction]>, lanes: RefObject<HTMLDivElement | null>) {
  // The grab offset of the drag in progress: pointer bookkeeping, never shown.
  const grab = useRef<number | null>(null);

  const onClipPointerDown = useCallback(
    (e: ReactPointerEvent<HTMLDivElement>, clip: Clip) => {
      if (e.button !== 0) return;
      grab.current = e.clientX - e.currentTarget.getBoundingClientRect().left;
      e.currentTarget.setPointerCapture(e.pointerId);
      dispatch({ type: "dragStarted", clipId: clip.id });
      e.preventDefault();
    },
    [dispatch],
  );

  useEffect(() => {
    const move = (e: PointerEvent) => {
      const area = lanes.current;
      if (grab.current === null || !area) return;
      const rect = area.getBoundingClientRect();
      dispatch({ type: "dragMoved", lane: Math.floor((e.clientY - rect.top) / TRACK_HEIGHT), px: e.clientX - rect.left - grab.current });
    };
    const up = () => {
      if (grab.current === null) return;
      grab.current = null;
      dispatch({ type: "dragEnded" });
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", up);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", up);
    };
  }, [dispatch, lanes]);

  return onClipPointerDown;
}
