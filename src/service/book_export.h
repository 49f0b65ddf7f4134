#pragma once
// A rendered book leaves as one M4B with its chapters, or as one file per chapter (MP3, FLAC,
// WAV), mastered to a preset and measured on the files written. Nothing is written unless every
// chapter is, and a file that misses its preset's levels is reported, never shipped.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "media/loudness.h"
#include "media/master.h"
#include "repository/book_repository.h"
#include "service/book_service.h"

namespace orvane::service {

struct ExportOptions {
    std::string Format;  // "m4b", "mp3", "flac", "wav"
    media::Preset Preset = media::Preset::none;
};
// {"format", "preset"}; the acx preset takes MP3 only.
Result<ExportOptions> parseExportOptions(const nlohmann::json& j);

struct ChapterReport {
    std::string ChapterID;
    std::string Title;
    std::string File;  // the file's name (M4B: the book's)
    media::Loudness Levels;
    bool Pass = true;
    std::vector<std::string> Problems;
};

struct BookReport {
    std::string BookID;
    std::string Format;
    std::string Preset;
    bool Pass = true;      // every chapter meets the preset
    bool Written = false;  // the files are where the user asked
    std::string Output;    // the M4B, or the folder of the chapter files
    std::vector<ChapterReport> Chapters;
    std::vector<std::string> Notes;
};
// Keys "book_id", "format", "preset", "pass", "written", "output", "notes", "chapters" (each
// "chapter_id", "title", "file", "duration", "integrated", "true_peak", "rms", "peak",
// "noise_floor", "sample_rate", "channels", "bit_rate", "pass", "problems").
void to_json(nlohmann::json& j, const BookReport& r);
void from_json(const nlohmann::json& j, BookReport& r);

// "07 - <title>.mp3": the number padded to the width of count (at least two digits), the title
// made a safe file name on every system (no separators, reserved or control characters, no
// leading dot, at most 120 bytes), "Chapter <number>" when nothing is left of it.
std::string chapterFileName(std::size_t number, std::size_t count, const std::string& title,
                            const std::string& extension);

// Told of each step: done of total, and what is being done.
using ExportProgress = std::function<void(int done, int total, const std::string& stage)>;

class BookExportService {
public:
    BookExportService(BookService& books, repository::BookRepository& repo, std::string installRoot)
        : books_(books), repo_(repo), installRoot_(std::move(installRoot)) {}

    // destination: the M4B file, or the folder for the chapter files (created when missing).
    // Errors: no such book, a chapter not rendered yet, a chapter too long for acx, ffmpeg's.
    // A chapter that misses the preset is no error: the report says so and nothing is written.
    Result<BookReport> ExportBook(const Context& ctx, const std::string& bookID, const ExportOptions& options,
                                  const std::string& destination, const ExportProgress& progress = {});
    // The last export's report; before any, the rendered chapters measured as they are.
    Result<BookReport> GetBookReport(const Context& ctx, const std::string& bookID);

private:
    std::string reportPath(const std::string& bookID) const;

    BookService& books_;
    repository::BookRepository& repo_;
    std::string installRoot_;
};

}  // namespace orvane::service
