import * as bridge from "../bridge";
import type { AudioFile } from "../bridge";

// Why a dropped file is refused before any byte is sent, or null when it may be uploaded. The
// back-end checks again; this only saves a useless transfer and names the file in the toast.
export function dropRefusal(name: string, size: number): string | null {
  if (name.includes("\0") || name.includes("/") || name.includes("\\") || name === "." || name === "..") {
    return `Refused "${name.replace(/\0/g, "\\0")}": not a plain file name`;
  }
  if (!/\.(wav|mp3)$/i.test(name)) return `Refused "${name}": not a WAV or MP3 file`;
  if (size === 0) return `Refused "${name}": the file is empty`;
  return null;
}

type Uploader = (projectId: string, file: File) => Promise<AudioFile>;

// The browser has no paths for dropped files: their bytes go to the bridge's upload route.
export function dropUploader(): Uploader | null {
  const up = (bridge as unknown as { uploadDroppedFile?: Uploader }).uploadDroppedFile;
  return typeof up === "function" ? up : null;
}
