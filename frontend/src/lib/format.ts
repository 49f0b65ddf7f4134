// A dataset duration: "0s", "42s" under a minute, else "2m 5s". The seconds are rounded
// before the minutes are split off, so 59.6 s reads "60s".
export function formatDuration(seconds: number | null | undefined): string {
  if (!seconds || !Number.isFinite(seconds) || seconds <= 0) return "0s";
  const minutes = Math.floor(seconds / 60);
  const rest = Math.round(seconds % 60);
  return minutes === 0 ? `${rest}s` : `${minutes}m ${rest}s`;
}

// A player position: whole minutes and two-digit seconds, "00:00" for zero.
export function formatClock(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(Math.floor(s / 60))}:${pad(s % 60)}`;
}

// The fields toLocaleString() shows, in one formatter made once: toLocaleString() builds a new
// one at every call, which costs milliseconds in a list.
let localDateTime: Intl.DateTimeFormat | null = null;

// A creation time in the user's own date-and-time format; a text that is not a time is shown as it is.
export function formatLocalDateTime(text: string): string {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  localDateTime ??= new Intl.DateTimeFormat(undefined, { year: "numeric", month: "numeric", day: "numeric", hour: "numeric", minute: "numeric", second: "numeric" });
  return localDateTime.format(d);
}

const titleAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

// The title a new generation starts with: the project's name and eight random characters.
export function defaultTitle(projectName: string | undefined, random: () => number = Math.random): string {
  let suffix = "";
  for (let i = 0; i < 8; i++) suffix += titleAlphabet[Math.floor(random() * titleAlphabet.length)];
  return `${projectName || "project"}_${suffix}`;
}
