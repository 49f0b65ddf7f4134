import { type RefObject, useEffect } from "react";
import type { Clock } from "./clock";
import { followScroll } from "./timeline";

// The lane scrolls so that a moving playhead stays in view.
export function useFollowPlayhead(clock: Clock, zoom: number, scroller: RefObject<HTMLDivElement | null>) {
  useEffect(() => {
    const follow = () => {
      const el = scroller.current;
      if (!el) return;
      const left = followScroll(clock.get() * zoom, el.scrollLeft, el.clientWidth);
      if (left !== el.scrollLeft) el.scrollLeft = left;
    };
    follow();
    return clock.subscribe(follow);
  }, [clock, zoom, scroller]);
}
