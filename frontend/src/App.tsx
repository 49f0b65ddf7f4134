import { useEffect, useState } from "react";
import { onEvent } from "./bridge";

interface DroppedFiles {
  paths: string[];
}

export default function App() {
  const [dropped, setDropped] = useState<string[]>([]);

  useEffect(() => {
    // The splash belongs to the host page; it goes once the front-end has rendered.
    document.getElementById("splash")?.remove();
  }, []);

  useEffect(() => onEvent<DroppedFiles>("files-dropped", (p) => setDropped(p?.paths ?? [])), []);

  return (
    <div className="flex h-screen bg-surface text-slate-200" data-testid="app-frame">
      <aside className="w-60 shrink-0 border-r border-slate-800 bg-panel p-4">
        <div className="flex items-center gap-2">
          <div className="flex h-8 w-8 items-center justify-center rounded bg-accent font-semibold text-surface">D</div>
          <div>
            <div className="text-sm font-medium">Dashboard</div>
            <div className="text-xs text-slate-400">Overview</div>
          </div>
        </div>
      </aside>
      <main className="flex-1 overflow-auto p-8">
        <h1 className="text-2xl font-semibold">Orvane</h1>
        {dropped.length > 0 && (
          <ul className="mt-4 text-xs text-slate-400" data-testid="dropped-files">
            {dropped.map((p) => (
              <li key={p}>{p}</li>
            ))}
          </ul>
        )}
      </main>
    </div>
  );
}
