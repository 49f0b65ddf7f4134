import type { QualitySummary } from "../../bridge";
import { Badge } from "../ui/badge";

// "checked" once every chunk of a take was heard back and nothing waits for review, else how
// many chunks do; a button when there is a review to open. Nothing for a take that was not checked.
export function QualityBadge({ summary, onOpen }: { summary?: QualitySummary | null; onOpen?: () => void }) {
  if (!summary || summary.chunks === 0) return null;
  const label = summary.to_review === 0 ? "checked" : `${summary.to_review} to review`;
  const badge = <Badge tone={summary.to_review === 0 ? "success" : "warning"}>{label}</Badge>;
  if (!onOpen) return badge;
  return (
    <button type="button" aria-label={`Quality: ${label}`} onClick={onOpen} className="rounded-full">
      {badge}
    </button>
  );
}
