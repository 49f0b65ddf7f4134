import type { AudioBadge } from "../../bridge";
import { Badge } from "../ui/badge";

// What makes a poor reference, in the words the user reads: a short label, and what it means
// and what to do about it in the badge's title.
export const badgeTexts: Record<AudioBadge, { label: string; title: string; tone: "warning" | "danger" }> = {
  too_short: {
    label: "Too short",
    title: "Shorter than 3 seconds: too little of the voice for the model to copy it well. Record or choose a longer passage.",
    tone: "warning",
  },
  too_long: {
    label: "Too long",
    title: "Longer than 30 seconds: the model does best with 5 to 20 seconds of clear speech. Trim it to the best part.",
    tone: "warning",
  },
  clipping: {
    label: "Clipping",
    title: "The loudest peaks hit full scale, so the voice is distorted, and the copy will be too. Record again a little quieter.",
    tone: "danger",
  },
  noisy: {
    label: "Noisy",
    title: "Hiss, hum or room noise between the words: the model copies it along with the voice. Try Clean with noise reduction.",
    tone: "warning",
  },
  too_quiet: {
    label: "Too quiet",
    title: "The voice is very quiet. Clean with loudness normalisation, or record closer to the microphone.",
    tone: "warning",
  },
};

export function ReferenceBadges({ badges }: { badges: readonly AudioBadge[] }) {
  if (badges.length === 0) return null;
  return (
    <span className="flex shrink-0 flex-wrap gap-1" aria-label="Reference warnings">
      {badges.map((b) => {
        const t = badgeTexts[b];
        if (!t) return null;
        return (
          <Badge key={b} tone={t.tone} title={t.title} data-badge={b} className="whitespace-nowrap">
            {t.label}
          </Badge>
        );
      })}
    </span>
  );
}
