/*
 * Checks an audiobook file by writing one and reading it back, and checks the chapter text and
 * times that need no media file. The first test generates speech files and a cover, passes them to
 * writeM4b, then compares what ffprobe reports with the titles, lengths and tags that went in, so
 * it needs ffmpeg and ffprobe to run. The second test calls escapeMetadata, ffmetadata and
 * chapterMarks directly and compares exact text and milliseconds.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "media/book_audio.h"
#include "media/m4b.h"
#include "osexec/osexec.h"
#include "support/testing.h"
#include "system/files.h"

namespace orvane::media {
namespace {

using orvane::testing::TempDir;

// Returns null when ffprobe cannot be run or fails, and a discarded value when its output does not
// parse, because parse is told not to throw. Neither is an object, so the caller tests is_object
// before reading fields.
nlohmann::json ffprobeJSON(const std::string& path) {
    osexec::Command cmd;
    cmd.program = "ffprobe";
    cmd.args = {"-v", "error", "-print_format", "json", "-show_chapters", "-show_streams", "-show_format", path};
    cmd.out = osexec::Stdio::pipe;
    auto r = osexec::run(Context::background(), cmd);
    if (!r || !r->status.success()) return {};
    return nlohmann::json::parse(r->out, nullptr, false);
}

// A player shows the book's chapters (from either list), its cover and its tags.
TEST(M4b, ChaptersCoverAndTagsReachThePlayer) {
    TempDir dir;
    // The titles hold characters that FFMETADATA treats specially, a newline and non-ASCII
    // letters. The lengths differ so that swapped chapters show.
    const std::vector<std::pair<std::string, double>> parts = {
        {"One = two; three", 1.5}, {"Chapter #2 \\ back", 2.25}, {"Ünïcödé\nsecond line", 1.3}};
    std::vector<M4bChapter> chapters;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string path = dir.file(std::to_string(i) + ".wav");
        ASSERT_OK(testaudio::makeSpeech(path, parts[i].second, -20, 0, 0, 44100));
        chapters.push_back({parts[i].first, path, parts[i].second});
    }
    const std::string cover = dir.file("cover.png");
    ASSERT_OK(runFFmpeg(
        "ffmpeg", {"-y", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=navy:s=64x64", "-frames:v", "1", cover},
        "cover"));
    BookTags tags{.title = "The Book",
                  .author = "A. Writer",
                  .narrator = "Orvane voice",
                  .album = "",
                  .date = "2026",
                  .comment = "Narrated by a generated voice."};
    const std::string out = dir.file("book.m4b");
    ASSERT_OK(writeM4b(Context::background(), Tools{}, chapters, tags, cover, out, dir.path()));

    auto j = ffprobeJSON(out);
    ASSERT_TRUE(j.is_object());
    ASSERT_EQ(j["chapters"].size(), parts.size());
    // Expected start of each chapter, summed from the requested lengths: 0, 1.5 and 3.75, ending
    // at 5.05, which the container's duration must match too.
    double start = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& c = j["chapters"][i];
        EXPECT_EQ(c["tags"]["title"], parts[i].first);
        EXPECT_NEAR(std::stod(c["start_time"].get<std::string>()), start, 0.05);
        EXPECT_NEAR(std::stod(c["end_time"].get<std::string>()) - std::stod(c["start_time"].get<std::string>()),
                    parts[i].second, 0.05);
        start += parts[i].second;
    }
    bool aac = false, picture = false;
    for (const auto& s : j["streams"]) {
        if (s["codec_type"] == "audio") aac = s["codec_name"] == "aac";
        if (s["codec_type"] == "video") picture = s["disposition"]["attached_pic"] == 1;
    }
    EXPECT_TRUE(aac);
    EXPECT_TRUE(picture);
    EXPECT_NEAR(std::stod(j["format"]["duration"].get<std::string>()), start, 0.1);
    const auto& t = j["format"]["tags"];
    EXPECT_EQ(t["title"], "The Book");
    EXPECT_EQ(t["artist"], "A. Writer");
    EXPECT_EQ(t["composer"], "Orvane voice");
    // The album was left empty, so the title stands in for it.
    EXPECT_EQ(t["album"], "The Book");
    EXPECT_EQ(t["genre"], "Audiobook");
    EXPECT_EQ(t["date"], "2026");
    EXPECT_EQ(t["comment"], "Narrated by a generated voice.");
    // Both chapter lists: the Nero atom and the QuickTime chapter track's reference.
    auto bytes = files::readFile(out, 64u << 20);
    ASSERT_OK(bytes);
    // The chapter array from ffprobe does not tell which list it came from, so the atom names are
    // looked up in the raw bytes.
    EXPECT_NE(bytes->find("chpl"), std::string::npos);
    EXPECT_NE(bytes->find("chap"), std::string::npos);
}

TEST(M4b, MetadataIsEscapedAndMarksDoNotDrift) {
    // A newline is kept behind a backslash, while the carriage return is dropped.
    EXPECT_EQ(escapeMetadata("a=b;c#d\\e\nf\r"), "a\\=b\\;c\\#d\\\\e\\\nf");
    BookTags tags;
    tags.title = "T=1";
    auto meta = ffmetadata(tags, {{"x;y", 0, 1500}});
    EXPECT_EQ(
        meta,
        ";FFMETADATA1\ntitle=T\\=1\nalbum=T\\=1\ngenre=Audiobook\n\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1500\n"
        "title=x\\;y\n");
    // A thousand chapters of a third of a second end where their total does.
    std::vector<std::string> titles(1000, "c");
    std::vector<double> seconds(1000, 1.0 / 3);
    // Rounding each length alone would give 333 ms and a total of 333000; the last end has to be
    // the rounded sum, 333333.
    auto marks = chapterMarks(titles, seconds);
    EXPECT_EQ(marks.back().endMs, 333333);
    for (std::size_t i = 1; i < marks.size(); ++i) EXPECT_EQ(marks[i].startMs, marks[i - 1].endMs);
}

}  // namespace
}  // namespace orvane::media
