import { cn } from "../../lib/utils";
import type { BookExportProgress, BookReport } from "./booksBridge";
import { exportPercent, reportRows, reportSummary } from "./exportReport";

// The export's figures per chapter, measured on the files written, against the preset chosen.
export function ExportReport({ report }: { report: BookReport }) {
  const rows = reportRows(report.chapters);
  return (
    <div className="space-y-2" data-testid="book-report">
      <p className={cn("text-sm", report.pass ? "text-slate-300" : "text-red-400")} data-testid="book-report-summary">
        {reportSummary(report)}
      </p>
      {report.notes.map((n) => (
        <p key={n} className="text-xs text-amber-400">
          {n}
        </p>
      ))}
      <table className="w-full text-xs">
        <thead className="text-left text-slate-500">
          <tr>
            <th className="py-1 pr-2">Chapter</th>
            <th className="pr-2 text-right">Duration</th>
            <th className="pr-2 text-right">Loudness (LUFS)</th>
            <th className="pr-2 text-right">RMS (dB)</th>
            <th className="pr-2 text-right">Peak (dBFS)</th>
            <th className="pr-2 text-right">Noise floor (dB)</th>
            <th>Preset</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => (
            <tr key={r.id} className="border-t border-slate-800" data-testid="book-report-row">
              <td className="py-1 pr-2">{r.title}</td>
              <td className="pr-2 text-right tabular-nums">{r.duration}</td>
              <td className="pr-2 text-right tabular-nums">{r.integrated}</td>
              <td className="pr-2 text-right tabular-nums">{r.rms}</td>
              <td className="pr-2 text-right tabular-nums">{r.peak}</td>
              <td className="pr-2 text-right tabular-nums">{r.noiseFloor}</td>
              <td className={r.pass ? "text-emerald-400" : "text-red-400"} title={r.problems}>
                {r.pass ? "Pass" : `Fail: ${r.problems}`}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

// An export under way: its steps as a bar, and what it is doing.
export function ExportProgress({ progress }: { progress: BookExportProgress | null }) {
  const percent = progress ? exportPercent(progress) : 0;
  return (
    <div className="w-full space-y-1" data-testid="book-export-progress">
      <div className="h-1.5 overflow-hidden rounded bg-slate-800" role="progressbar" aria-label="Export" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
        <div className="h-full bg-accent transition-[width]" style={{ width: `${percent}%` }} />
      </div>
      <p className="text-xs text-slate-400">{progress ? `${progress.stage} (${percent} %)` : "Exporting…"}</p>
    </div>
  );
}
