// The formats a recording or a storyline is exported in; each is also the file's extension.
export type ExportFormat = "wav" | "mp3" | "flac" | "opus";

export const exportFormats: Array<{ format: ExportFormat; name: string }> = [
  { format: "wav", name: "WAV" },
  { format: "mp3", name: "MP3" },
  { format: "flac", name: "FLAC" },
  { format: "opus", name: "Ogg Opus" },
];
