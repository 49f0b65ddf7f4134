// The back-end's book operations, typed. Kept beside the Books page; every call goes through the
// shared bridge.
import { call } from "../../bridge";

export type ChapterState = "not_rendered" | "queued" | "rendering" | "rendered" | "failed" | "changed";

export interface BookChapter {
  id: string;
  position: number;
  title: string;
  characters: number;
  estimated_seconds: number;
  skip: boolean;
  voice: Record<string, unknown> | null;
  state: ChapterState;
  progress: number;
  error: string | null;
  duration: number | null;
  audio_url: string | null;
  chunks_to_render?: number | null;
  // In a chapter fetch only.
  text?: string;
  chunks?: [number, number][];
  lexicon_matches?: [number, number][];
}

export interface Book {
  id: string;
  project_id: string;
  title: string;
  author: string;
  narrator: string;
  year: number | null;
  description: string;
  language: string;
  voice: Record<string, unknown> | null;
  cover_url: string | null;
  chapter_count: number;
  characters: number;
  progress?: number;
  chapters: BookChapter[] | null;
  warnings: string[];
}

export interface LexiconEntry {
  match: string;
  say: string;
  whole_word: boolean;
  case_sensitive: boolean;
}

export interface BookDetails {
  title: string;
  author: string;
  narrator: string;
  year: number | null;
  description: string;
}

export const ImportBook = (projectId: string) => call<Book | null>("ImportBook", projectId);
export const ImportBookFile = (projectId: string, path: string) => call<Book>("ImportBookFile", projectId, path);
export const ImportBookData = (projectId: string, name: string, base64: string) =>
  call<Book>("ImportBookData", projectId, name, base64);
export const CreateBook = (projectId: string, title: string, text: string) => call<Book>("CreateBook", projectId, title, text);
export const GetBook = (id: string) => call<Book>("GetBook", id);
export const ListBooks = (projectId: string) => call<Book[] | null>("ListBooks", projectId);
export const GetBookChapter = (chapterId: string) => call<BookChapter>("GetBookChapter", chapterId);
export const UpdateBookChapter = (chapterId: string, edit: { title?: string; text?: string; skip?: boolean }) =>
  call<BookChapter>("UpdateBookChapter", chapterId, edit);
export const SplitBookChapter = (chapterId: string, atParagraph: number) => call<Book>("SplitBookChapter", chapterId, atParagraph);
export const MergeBookChapters = (chapterId: string, nextChapterId: string) =>
  call<Book>("MergeBookChapters", chapterId, nextChapterId);
export const DeleteBook = (id: string) => call<null>("DeleteBook", id);
// voice: {voice_id} for a library voice, an inline voice, or null to clear; chapterId for one chapter's own.
export const SetBookVoice = (bookId: string, voice: Record<string, unknown> | null, chapterId: string | null = null) =>
  call<null>("SetBookVoice", bookId, voice, chapterId);
export const SetBookDetails = (bookId: string, details: BookDetails) => call<null>("SetBookDetails", bookId, details);
export const SetBookCover = (bookId: string) => call<Book | null>("SetBookCover", bookId);
export const GetLexicon = (projectId: string) => call<LexiconEntry[] | null>("GetLexicon", projectId);
export const SetLexicon = (projectId: string, entries: LexiconEntry[]) => call<null>("SetLexicon", projectId, entries);
export const PreviewBookText = (bookId: string, text: string) => call<string>("PreviewBookText", bookId, text);
export const RenderBook = (bookId: string, chapterIds: string[]) => call<string[] | null>("RenderBook", bookId, chapterIds);
// One chapter's figures as measured on the file written (an M4B: its span of the book file).
// A level of digital silence (minus infinity) arrives as null: JSON has no infinities.
export interface ChapterReport {
  chapter_id: string;
  title: string;
  file: string;
  duration: number; // seconds
  integrated: number | null; // LUFS
  true_peak: number | null; // dBTP
  rms: number | null; // dBFS
  peak: number | null; // dBFS
  noise_floor: number | null; // dBFS
  sample_rate: number;
  channels: number;
  bit_rate: number; // bits per second
  pass: boolean;
  problems: string[];
}

export interface BookReport {
  book_id: string;
  format: string; // "" before any export
  preset: string; // "acx", "podcast", "none"
  pass: boolean;
  written: boolean;
  output: string;
  notes: string[];
  chapters: ChapterReport[];
}

// The "book_export_progress" event: done of total steps, and what is being done.
export interface BookExportProgress {
  book_id: string;
  done: number;
  total: number;
  stage: string;
}

// Null when the save dialog is cancelled.
export const ExportBook = (bookId: string, options: { format: string; preset: string }) =>
  call<BookReport | null>("ExportBook", bookId, options);
export const GetBookReport = (bookId: string) => call<BookReport>("GetBookReport", bookId);
