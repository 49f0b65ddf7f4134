// Why a dropped file is refused before any byte is sent, or null when it may be uploaded. The
// back-end checks again (content included); this only saves a useless transfer and names the
// file in the toast.
export function dropRefusal(name: string, size: number): string | null {
  if (name.includes("\0") || name.includes("/") || name.includes("\\") || name === "." || name === "..") {
    return `Refused "${name.replace(/\0/g, "\\0")}": not a plain file name`;
  }
  if (!/\.(wav|wave|mp3|flac|ogg|oga|opus|m4a|aac|webm)$/i.test(name)) return `Refused "${name}": not an audio file`;
  if (size === 0) return `Refused "${name}": the file is empty`;
  return null;
}
