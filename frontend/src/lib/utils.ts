import { twMerge } from "tailwind-merge";

// Joins class names, skipping falsy ones; a later class wins over an earlier one of the same
// kind, so a component's caller can override its defaults (min-h, max-w, padding).
export function cn(...parts: Array<string | false | null | undefined>): string {
  return twMerge(parts.filter(Boolean).join(" "));
}
