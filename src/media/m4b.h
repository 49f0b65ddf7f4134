#pragma once
// An audiobook file: AAC in MP4 with chapter marks in both lists that players read (the Nero
// "chpl" atom and a QuickTime chapter text track), the cover as an attached picture, and the
// book's tags, one of which says that the narration is a generated voice.

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "media/ffmpeg.h"

namespace orvane::media {

struct BookTags {
    std::string title;
    std::string author;    // written as "artist"
    std::string narrator;  // written as "composer"
    std::string album;     // the title when empty
    std::string date;      // the year
    std::string comment;
};

// A chapter's span in the joined file, in milliseconds.
struct ChapterMark {
    std::string title;
    long long startMs = 0;
    long long endMs = 0;
};

// A value escaped for an FFMETADATA file: "=", ";", "#", "\" and line ends get a backslash.
std::string escapeMetadata(std::string_view value);

// The FFMETADATA file: ";FFMETADATA1", the tags (genre "Audiobook"), then one [CHAPTER] per
// mark with TIMEBASE=1/1000.
std::string ffmetadata(const BookTags& tags, const std::vector<ChapterMark>& marks);

// Marks for chapters of these lengths (seconds) laid end to end, rounded to whole milliseconds
// from the running total, so that rounding never adds up along a long book.
std::vector<ChapterMark> chapterMarks(const std::vector<std::string>& titles, const std::vector<double>& seconds);

// The chapters' audio files (any format ffmpeg reads, all of one rate and channel count, in
// order) joined into an M4B at out, written completely or not at all. cover (JPEG or PNG) may be
// empty. scratch holds the list and metadata files.
struct M4bChapter {
    std::string title;
    std::string path;
    double seconds = 0;
};
Status writeM4b(const Context& ctx, const Tools& tools, const std::vector<M4bChapter>& chapters, const BookTags& tags,
                const std::string& cover, const std::string& out, const std::string& scratch);

// AAC bit rate of the book's audio.
inline constexpr const char* kM4bBitRate = "64k";

}  // namespace orvane::media
