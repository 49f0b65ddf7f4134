import { useEffect, useRef, useState } from "react";
import { onEvent } from "../bridge";
import {
  applyInstallEvent,
  initialInstallerState,
  installFinished,
  type InstallEvent,
  type InstallerState,
} from "../lib/installer";
import { logLineTone, type LogTone } from "../lib/services";
import { cn } from "../lib/utils";

export interface InstallerTimings {
  quietMs: number; // no event this long after the frame appears: the runtime was installed already
  hideMs: number; // the finished overlay stays this long
  readyMs: number; // and the next layers wait this much longer
}

export const defaultInstallerTimings: InstallerTimings = { quietMs: 800, hideMs: 1500, readyMs: 250 };

// Follows installer events on a channel. With a quiet period, a stream without events marks the
// state as initialised and ready without the overlay ever showing.
export function useInstaller(channel: string, timings: InstallerTimings | null = defaultInstallerTimings): InstallerState {
  const [state, setState] = useState<InstallerState>(initialInstallerState);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);

  useEffect(() => {
    const clear = () => {
      timers.current.forEach(clearTimeout);
      timers.current = [];
    };
    if (timings) {
      timers.current.push(
        setTimeout(() => setState((s) => ({ ...s, initialized: true, overlayReady: true })), timings.quietMs),
      );
    }
    const off = onEvent<InstallEvent>(channel, (e) => {
      clear();
      setState((s) => applyInstallEvent(s, e));
      if (installFinished(e)) {
        const hide = timings?.hideMs ?? 1500;
        const ready = timings?.readyMs ?? 250;
        timers.current.push(
          setTimeout(() => {
            setState((s) => ({ ...s, visible: false }));
            timers.current.push(setTimeout(() => setState((s) => ({ ...s, overlayReady: true })), ready));
          }, hide),
        );
      }
    });
    return () => {
      off();
      clear();
    };
  }, [channel, timings]);

  return state;
}

const toneClass: Record<LogTone, string> = {
  error: "text-red-400",
  success: "text-green-400",
  download: "text-blue-400",
  plain: "text-slate-400",
};

export function InstallOverlay({ state, title = "Installing AI Engine" }: { state: InstallerState; title?: string }) {
  const logBox = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = logBox.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [state.log, state.visible]);
  if (!state.visible) return null;
  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-labelledby="install-overlay-title"
      className="fixed inset-0 z-[100] flex items-center justify-center bg-surface/95 p-8"
    >
      <div className="flex w-full max-w-3xl flex-col gap-4 rounded-xl border border-slate-700 bg-panel p-6">
        <h2 id="install-overlay-title" className="text-xl font-semibold">
          {title}
        </h2>
        <p className="text-sm text-slate-300">Step: {state.step}</p>
        <div
          role="progressbar"
          aria-label="Installation progress"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={state.progress}
          className="h-2 w-full overflow-hidden rounded-full bg-slate-700"
        >
          <div className="h-full bg-accent transition-all" style={{ width: `${Math.min(100, Math.max(0, state.progress))}%` }} />
        </div>
        <div
          ref={logBox}
          role="log"
          aria-label="Installation log"
          className="h-72 overflow-y-auto rounded-md border border-slate-800 bg-surface p-3 font-mono text-xs leading-5"
        >
          {state.log.map((line, i) => (
            <div key={i} className={cn("whitespace-pre-wrap break-all", toneClass[logLineTone(line)])}>
              {line}
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}
