import { useCallback, useEffect, useState } from "react";
import { type JobEvent, ListGenerated, onEvent } from "../bridge";
import { type GeneratedItem, mapGenerated } from "../lib/generated";
import { pageCount, pageSlice } from "../lib/pager";
import { AudioPlayer } from "./AudioPlayer";
import { KeepVoiceButton } from "./KeepVoiceButton";
import { Pager } from "./Pager";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "./ui/card";

const perPage = 4;

// The project's voice-design takes, newest first, each with "Keep this voice": a description
// gives another speaker at every request, so the speaker the user liked is kept from its take.
export function DesignTakes({ projectId }: { projectId: string }) {
  const [takes, setTakes] = useState<GeneratedItem[]>([]);
  const [page, setPage] = useState(1);

  const load = useCallback(() => {
    ListGenerated(projectId).then(
      (rows) => {
        const design = (rows ?? []).filter((r) => r.GenerationType?.String === "qwen_design");
        design.sort((a, b) => (a.CreatedAt < b.CreatedAt ? 1 : a.CreatedAt > b.CreatedAt ? -1 : 0));
        setTakes(design.map(mapGenerated));
      },
      (e) => console.error("list design takes:", e),
    );
  }, [projectId]);

  useEffect(() => {
    setPage(1);
    load();
  }, [load]);
  useEffect(() => onEvent<JobEvent>("job_event", (e) => e?.type === "job_completed" && load()), [load]);

  if (takes.length === 0) return null;
  const pages = pageCount(takes.length, perPage);
  const current = Math.min(page, pages);
  return (
    <Card>
      <CardHeader>
        <CardTitle>Takes</CardTitle>
        <CardDescription>A description gives a new speaker every time. Keep the take whose voice you like, and it stays that voice.</CardDescription>
      </CardHeader>
      <CardContent>
        <ul className="grid grid-cols-1 gap-3 lg:grid-cols-2" aria-label="Design takes">
          {pageSlice(takes, current, perPage).map((t) => (
            <li key={t.id} className="space-y-3 rounded-lg border border-slate-800 bg-surface p-3">
              <div className="flex items-start gap-2">
                <div className="min-w-0 flex-1">
                  <div className="truncate text-sm font-medium">{t.name}</div>
                  <div className="text-xs text-slate-400">{t.created}</div>
                </div>
                <KeepVoiceButton generatedId={t.id} suggestedName={t.name} />
              </div>
              <AudioPlayer url={t.url} label={t.name} />
              {t.text && <p className="line-clamp-2 text-sm text-slate-300">{t.text}</p>}
            </li>
          ))}
        </ul>
        <Pager page={current} pages={pages} onPage={setPage} />
      </CardContent>
    </Card>
  );
}
