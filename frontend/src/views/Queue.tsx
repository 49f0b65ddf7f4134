import { ExternalLink, RotateCcw, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { Link } from "react-router";
import { CancelJob, GetJobLogs, GetQueueHold, type JobEvent, ListJobs, onEvent, RetryJob } from "../bridge";
import { Pager } from "../components/Pager";
import { Badge } from "../components/ui/badge";
import { Card, CardContent, CardHeader, CardTitle } from "../components/ui/card";
import { IconButton } from "../components/ui/icon-button";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "../components/ui/tabs";
import { toast } from "../components/ui/toaster";
import {
  type JobItem,
  type LogLine,
  JOBS_PER_PAGE,
  QUEUE_TABS,
  jobClient,
  jobItemFromRecord,
  jobTitle,
  jobsInTab,
  mergeJobEvent,
  mergeSelected,
  pageCount,
  pageOf,
  resultLink,
} from "../lib/queue";

const statusTone = {
  running: "info",
  queued: "warning",
  completed: "success",
  failed: "danger",
} as const;

function StatusBadge({ status }: { status: string }) {
  const tone = statusTone[status as keyof typeof statusTone] ?? "muted";
  return <Badge tone={tone}>{status || "unknown"}</Badge>;
}

// A bar stopped part-way in the accent colour reads as work still going on; a finished job's bar
// takes its badge's colour instead.
const barColour: Record<string, string> = { completed: "bg-green-500", failed: "bg-red-500" };

function ProgressBar({ value, label, status }: { value: number; label: string; status: string }) {
  const v = Math.min(100, Math.max(0, value));
  return (
    <div role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={v} className="h-1.5 w-full overflow-hidden rounded-full bg-slate-700">
      <div className={`h-full transition-[width] ${barColour[status] ?? "bg-accent"}`} style={{ width: `${v}%` }} />
    </div>
  );
}

function JobCard({ job, selected, onSelect, waiting }: { job: JobItem; selected: boolean; onSelect: () => void; waiting: string | null }) {
  const title = jobTitle(job);
  const client = jobClient(job);
  const link = resultLink(job);
  const cancellable = job.Status === "running" || job.Status === "queued";
  // A long text retried starts from the chunks it had finished.
  const retryable = (job.Status === "failed" || job.Status === "cancelled") && /^qwen_(generate|design|custom)$/.test(job.JobType);
  const retry = async () => {
    try {
      await RetryJob(job.ID);
      toast.success("Job queued again");
    } catch (e) {
      console.error("retry job:", e);
      toast.error("Retry failed");
    }
  };
  const cancel = async () => {
    try {
      await CancelJob(job.ID);
      toast.success("Job cancelled");
    } catch (e) {
      console.error("cancel job:", e);
      toast.error("Cancel failed");
    }
  };
  return (
    <li
      data-testid="job-card"
      data-job-id={job.ID}
      onClick={onSelect}
      className={`cursor-pointer rounded-lg border p-3 transition-colors ${selected ? "border-accent bg-slate-800/60" : "border-slate-800 hover:bg-slate-800/40"}`}
    >
      <div className="flex items-start justify-between gap-2">
        <div className="min-w-0">
          <div className="flex min-w-0 items-center gap-2">
            {client && (
              <Badge tone="muted" className="shrink-0" title={`Asked for by another program through Orvane's ${client}`} data-testid="job-client">
                {client}
              </Badge>
            )}
            <button type="button" className="truncate text-left text-sm font-medium hover:underline focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent" aria-pressed={selected} onClick={(e) => (e.stopPropagation(), onSelect())}>
              {title}
            </button>
          </div>
          <div className="truncate font-mono text-xs text-slate-500">ID: {job.ID}</div>
        </div>
        <div className="flex shrink-0 items-center gap-1">
          <StatusBadge status={job.Status} />
          {cancellable && (
            <IconButton label="Cancel job" onClick={(e) => (e.stopPropagation(), void cancel())}>
              <X className="h-4 w-4" />
            </IconButton>
          )}
          {retryable && (
            <IconButton label="Retry job" onClick={(e) => (e.stopPropagation(), void retry())}>
              <RotateCcw className="h-4 w-4" />
            </IconButton>
          )}
        </div>
      </div>
      <div className="mt-2">
        <ProgressBar value={job.Progress} label={`Progress of ${title}`} status={job.Status} />
      </div>
      {job.CurrentStep && <div className="mt-1 truncate text-xs text-slate-400">{job.CurrentStep}</div>}
      {waiting && job.Status === "queued" && <div className="mt-1 text-xs text-amber-300">Waiting: {waiting}</div>}
      {link && (
        <Link to={link} onClick={(e) => e.stopPropagation()} className="mt-2 inline-flex items-center gap-1 text-xs text-accent hover:underline">
          <ExternalLink className="h-3 w-3" /> Open result
        </Link>
      )}
    </li>
  );
}

function JobDetails({ job, log }: { job: JobItem | null; log: LogLine[] }) {
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const box = end.current;
    if (box) box.scrollTop = box.scrollHeight;
  }, [log]);
  return (
    <Card className="flex min-h-0 flex-col">
      <CardHeader>
        <CardTitle>Task Details</CardTitle>
      </CardHeader>
      <CardContent className="flex min-h-0 flex-1 flex-col gap-3">
        {!job ? (
          <p className="text-sm text-slate-400">Select a task to view details</p>
        ) : (
          <>
            <dl className="grid grid-cols-[auto_1fr] items-center gap-x-4 gap-y-2 text-sm">
              <dt className="text-slate-400">Type</dt>
              <dd>{job.JobType}</dd>
              {jobClient(job) && (
                <>
                  <dt className="text-slate-400">Asked by</dt>
                  <dd>{jobClient(job)}</dd>
                </>
              )}
              <dt className="text-slate-400">Status</dt>
              <dd>
                <StatusBadge status={job.Status} />
              </dd>
              <dt className="text-slate-400">Progress</dt>
              <dd data-testid="details-progress">
                {job.Progress}%{job.CurrentStep ? ` · ${job.CurrentStep}` : ""}
              </dd>
            </dl>
            <h3 className="text-sm font-medium">Logs</h3>
            <div ref={end} data-testid="job-log" className="h-72 overflow-y-auto rounded-md bg-black/40 p-2 font-mono text-xs text-slate-300">
              {log.map((l, i) => (
                <div key={`${l.ID}-${i}`}>{l.Message}</div>
              ))}
            </div>
          </>
        )}
      </CardContent>
    </Card>
  );
}

export default function TaskQueue() {
  const [jobs, setJobs] = useState<JobItem[]>([]);
  const [selected, setSelected] = useState<JobItem | null>(null);
  const [log, setLog] = useState<LogLine[]>([]);
  const [tab, setTab] = useState("running");
  // A tab's page is kept with the count it was chosen at: when the count changes it is page 1 again.
  const [pages, setPages] = useState<Record<string, { page: number; count: number }>>({});
  const selectedId = useRef<string | null>(null);
  // Lines that arrive while the stored log of the selected job is loading; appended after it.
  const pendingLines = useRef<LogLine[] | null>(null);
  const liveSeq = useRef(0);
  // Why queued jobs do not start (the services failed at start-up), while they do not.
  const [hold, setHold] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    const look = () =>
      GetQueueHold()
        .then((h) => live && setHold(h))
        .catch((e) => console.error("queue hold:", e));
    look();
    const timer = window.setInterval(look, 5000);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, []);

  useEffect(() => {
    let live = true;
    ListJobs("")
      .then((rows) => live && setJobs((rows ?? []).map(jobItemFromRecord)))
      .catch((e) => console.error("list jobs:", e));
    const stop = onEvent<JobEvent>("job_event", (ev) => {
      if (!ev || typeof ev !== "object") return;
      setJobs((items) => mergeJobEvent(items, ev));
      setSelected((s) => mergeSelected(s, ev));
      if (ev.type === "job_log" && ev.job_id === selectedId.current && ev.message) {
        const line = { ID: `live-${++liveSeq.current}`, Message: ev.message };
        if (pendingLines.current) pendingLines.current.push(line);
        else setLog((l) => [...l, line]);
      }
      if (ev.type === "job_completed") toast.info("Task completed successfully");
      if (ev.type === "job_failed") toast.error("The task has failed");
    });
    return () => {
      live = false;
      stop();
    };
  }, []);

  const select = (job: JobItem) => {
    if (selectedId.current === job.ID) return;
    selectedId.current = job.ID;
    setSelected(job);
    setLog([]);
    pendingLines.current = [];
    GetJobLogs(job.ID)
      .then((rows) => {
        if (selectedId.current !== job.ID) return;
        const stored = (rows ?? []).map((r) => ({ ID: String(r.ID ?? ""), Message: String(r.Message ?? "") }));
        setLog([...stored, ...(pendingLines.current ?? [])]);
      })
      .catch((e) => {
        console.error("job logs:", e);
        if (selectedId.current === job.ID) setLog(pendingLines.current ?? []);
      })
      .finally(() => {
        if (selectedId.current === job.ID) pendingLines.current = null;
      });
  };

  const byTab = useMemo(() => Object.fromEntries(QUEUE_TABS.map((t) => [t.status, jobsInTab(jobs, t.status)])), [jobs]);

  return (
    <div className="grid h-full min-h-0 gap-6 lg:grid-cols-[3fr_2fr]">
      <Card className="min-h-0">
        <CardHeader>
          <CardTitle>Task Queue</CardTitle>
          {hold && (
            <p role="status" className="mt-2 rounded-md border border-amber-700 bg-amber-950/40 px-3 py-2 text-sm text-amber-200">
              Queued jobs wait until the AI services run: {hold}
            </p>
          )}
        </CardHeader>
        <CardContent>
          <Tabs value={tab} onValueChange={setTab}>
            <TabsList>
              {QUEUE_TABS.map((t) => (
                <TabsTrigger key={t.status} value={t.status}>
                  {t.label}
                  {byTab[t.status].length > 0 && (
                    <span className="ml-2 rounded-full bg-slate-700 px-1.5 text-xs text-slate-100">
                      {byTab[t.status].length}
                    </span>
                  )}
                </TabsTrigger>
              ))}
            </TabsList>
            {QUEUE_TABS.map((t) => {
              const list = byTab[t.status];
              const kept = pages[t.status];
              const page = kept && kept.count === list.length ? kept.page : 1;
              const shown = t.paged ? pageOf(list, page) : list;
              return (
                <TabsContent key={t.status} value={t.status}>
                  {list.length === 0 ? (
                    <p className="py-8 text-center text-sm text-slate-400">{t.empty}</p>
                  ) : (
                    <ul className="flex flex-col gap-2" aria-label={`${t.label} jobs`}>
                      {shown.map((j) => (
                        <JobCard key={j.ID} job={j} selected={selected?.ID === j.ID} onSelect={() => select(j)} waiting={hold} />
                      ))}
                    </ul>
                  )}
                  {t.paged && <Pager page={page} pages={pageCount(list.length, JOBS_PER_PAGE)} onPage={(p) => setPages((s) => ({ ...s, [t.status]: { page: p, count: list.length } }))} />}
                </TabsContent>
              );
            })}
          </Tabs>
        </CardContent>
      </Card>
      <JobDetails job={selected} log={log} />
    </div>
  );
}
