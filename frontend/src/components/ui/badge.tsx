import type { HTMLAttributes } from "react";
import { cn } from "../../lib/utils";

type Tone = "default" | "success" | "info" | "muted" | "warning" | "danger";

const tones: Record<Tone, string> = {
  default: "border-slate-600 text-slate-200",
  success: "border-green-700 bg-green-900/40 text-green-300",
  info: "border-blue-700 bg-blue-900/40 text-blue-300",
  muted: "border-slate-700 bg-slate-800 text-slate-400",
  warning: "border-amber-700 bg-amber-900/40 text-amber-300",
  danger: "border-red-700 bg-red-900/40 text-red-300",
};

export function Badge({ tone = "default", className, ...props }: HTMLAttributes<HTMLSpanElement> & { tone?: Tone }) {
  return (
    <span
      className={cn("inline-flex items-center rounded-full border px-2 py-0.5 text-xs font-medium", tones[tone], className)}
      {...props}
    />
  );
}
