// The state behind the runtime-installation overlay, driven by installer events and timers.

export interface InstallEvent {
  status?: string;
  progress?: number;
  step?: string;
  message?: string;
  logLine?: string;
}

export interface InstallerState {
  visible: boolean;
  initialized: boolean;
  overlayReady: boolean;
  progress: number;
  step: string;
  log: string[];
}

export const maxLogLines = 201;

export const initialInstallerState: InstallerState = {
  visible: false,
  initialized: false,
  overlayReady: false,
  progress: 0,
  step: "",
  log: [],
};

export function applyInstallEvent(state: InstallerState, e: InstallEvent | null): InstallerState {
  const ev = e ?? {};
  const line = ev.logLine || ev.message;
  return {
    visible: true,
    initialized: true,
    overlayReady: false,
    progress: typeof ev.progress === "number" ? ev.progress : 0,
    step: ev.step ? ev.step : state.step,
    log: line ? [...state.log.slice(-(maxLogLines - 1)), line] : state.log,
  };
}

export function installFinished(e: InstallEvent | null): boolean {
  return e?.status === "completed" && e?.progress === 100;
}
