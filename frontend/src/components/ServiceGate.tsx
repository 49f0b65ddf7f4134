import { useEffect, useState } from "react";
import { GetRemoteEngineStatus } from "../bridge";
import type { ServiceStatus } from "../lib/services";
import { Badge } from "./ui/badge";
import { Spinner } from "./ui/spinner";

function tone(phase: string) {
  if (phase === "running") return "success" as const;
  if (phase === "loading") return "info" as const;
  if (phase === "stopped") return "muted" as const;
  return "default" as const;
}

// Covers the window while the AI services start and load their models.
export function ServiceGate({ status }: { status: ServiceStatus }) {
  // A service whose work goes to remote servers shows how they answer instead of its phase.
  const [remote, setRemote] = useState<Record<string, string>>({});
  useEffect(() => {
    GetRemoteEngineStatus()
      .then((r) => setRemote(r ?? {}))
      .catch(() => setRemote({}));
  }, []);
  const remoteOf = (name: string) => remote[name === "qwen" ? "tts" : name === "whisper" ? "stt" : ""];
  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-labelledby="service-gate-title"
      className="fixed inset-0 z-[90] flex items-center justify-center bg-surface/95"
    >
      <div className="flex w-full max-w-md flex-col items-center gap-4 rounded-xl border border-slate-700 bg-panel p-8 text-center">
        <h2 id="service-gate-title" className="text-lg font-semibold">
          Initializing AI Runtime engine...
        </h2>
        <p className="text-sm text-slate-400">Starting services and loading models</p>
        <Spinner />
        <ul className="w-full space-y-2" aria-label="Services">
          {Object.entries(status).map(([name, phase]) => (
            <li key={name} className="flex items-center justify-between rounded-md bg-surface px-3 py-2 text-sm">
              <span className="font-medium">{name.toUpperCase()}</span>
              {remoteOf(name) ? <Badge tone="info">{remoteOf(name)}</Badge> : <Badge tone={tone(phase)}>{phase}</Badge>}
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
