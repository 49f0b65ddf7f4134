/*
 * Turns a book's rendered chapters into a finished audiobook: one m4b file, or a folder with one
 * file per chapter, together with a report of the measured levels. An export first checks that the
 * chapters are rendered, then masters each into a scratch folder, judges the results against the
 * chosen preset, and moves them to the destination by rename only when all of them pass. The
 * report is kept as JSON in the book's folder, and a later request reads it back through the same
 * conversions that wrote it. Without a readable kept report, the rendered chapters are measured as
 * they stand.
 */
#include "service/book_export.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "media/ffmpeg.h"
#include "media/m4b.h"
#include "system/environment.h"
#include "system/files.h"

namespace orvane::service {

namespace fs = std::filesystem;

namespace {

// Goes into the comment tag of an m4b; the per-chapter formats are mastered without it.
constexpr const char* kGeneratedVoiceNote =
    "The narration of this audiobook is a generated (synthetic) voice, made by text-to-speech.";
// Counts bytes of the title part alone; the number, the dash and the extension come on top. A
// title cut to 120 bytes in "01 - <title>.flac" gives a name of 130 bytes.
constexpr std::size_t kMaxNameBytes = 120;

// A rename lasts a power cut only once its folder is synced.
void syncFolder(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened is passed over silently, because the renames have already
    // taken effect and the export still counts as written.
    if (fd < 0) return;
    (void)::fsync(fd);  // best effort: the files themselves were synced when they were written
    ::close(fd);
}

// Flattens the levels into the chapter's own object. The keys must match those in from_json: one
// renamed on a single side raises no error, and the value just reads back as zero, false or empty.
nlohmann::json levelsJSON(const ChapterReport& c) {
    const auto& l = c.Levels;
    return {{"chapter_id", c.ChapterID},
            {"title", c.Title},
            {"file", c.File},
            {"duration", l.duration},
            {"integrated", l.integrated},
            {"true_peak", l.truePeak},
            {"rms", l.rms},
            {"peak", l.peak},
            {"noise_floor", l.noiseFloor},
            {"sample_rate", l.sampleRate},
            {"channels", l.channels},
            {"bit_rate", l.bitRate},
            {"pass", c.Pass},
            {"problems", c.Problems}};
}

}  // namespace

Result<ExportOptions> parseExportOptions(const nlohmann::json& j) {
    if (!j.is_object()) return fail("export options are an object with a format and a preset");
    ExportOptions o;
    // There is no default format: a missing one becomes an empty string, which the next test
    // refuses.
    o.Format = j.value("format", "");
    if (o.Format != "m4b" && o.Format != "mp3" && o.Format != "flac" && o.Format != "wav")
        return failf("unknown book format: {} (m4b, mp3, flac or wav)", o.Format);
    // A missing preset counts as "none"; the error for a name that presetNamed refuses goes
    // straight to the caller.
    o.Preset = TRY(media::presetNamed(j.value("preset", "none")));
    if (o.Preset == media::Preset::acx && o.Format != "mp3")
        return fail("the acx preset writes one MP3 file per chapter: choose the mp3 format");
    return o;
}

// The JSON library finds this by argument lookup when ExportBook converts its report to write it
// out.
void to_json(nlohmann::json& j, const BookReport& r) {
    auto chapters = nlohmann::json::array();
    for (const auto& c : r.Chapters) chapters.push_back(levelsJSON(c));
    j = nlohmann::json{{"book_id", r.BookID},  {"format", r.Format}, {"preset", r.Preset}, {"pass", r.Pass},
                       {"written", r.Written}, {"output", r.Output}, {"notes", r.Notes},   {"chapters", chapters}};
}

// Runs through j.get<BookReport>() in GetBookReport. Missing keys take the defaults given here, so
// a report without "pass" reads as failed. Chapters are appended, so r has to start out empty, as
// the fresh object made by get does.
void from_json(const nlohmann::json& j, BookReport& r) {
    r.BookID = j.value("book_id", "");
    r.Format = j.value("format", "");
    r.Preset = j.value("preset", "");
    r.Pass = j.value("pass", false);
    r.Written = j.value("written", false);
    r.Output = j.value("output", "");
    r.Notes = j.value("notes", std::vector<std::string>{});
    for (const auto& c : j.value("chapters", nlohmann::json::array())) {
        ChapterReport cr;
        cr.ChapterID = c.value("chapter_id", "");
        cr.Title = c.value("title", "");
        cr.File = c.value("file", "");
        cr.Levels.duration = c.value("duration", 0.0);
        cr.Levels.integrated = c.value("integrated", 0.0);
        cr.Levels.truePeak = c.value("true_peak", 0.0);
        cr.Levels.rms = c.value("rms", 0.0);
        cr.Levels.peak = c.value("peak", 0.0);
        cr.Levels.noiseFloor = c.value("noise_floor", 0.0);
        cr.Levels.sampleRate = c.value("sample_rate", 0);
        cr.Levels.channels = c.value("channels", 0);
        cr.Levels.bitRate = c.value("bit_rate", 0.0);
        cr.Pass = c.value("pass", false);
        cr.Problems = c.value("problems", std::vector<std::string>{});
        r.Chapters.push_back(std::move(cr));
    }
}

std::string chapterFileName(std::size_t number, std::size_t count, const std::string& title,
                            const std::string& extension) {
    std::string name;
    for (unsigned char c : title) {
        // Separators and the characters Windows reserves; control characters, line ends too.
        if (c < 0x20 || c == 0x7f ||
            std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
            name += ' ';
        else
            name += static_cast<char>(c);
    }
    // One blank for each run of them, none at the ends, no leading dot (a hidden file), no
    // trailing dot (Windows drops it).
    std::string squeezed;
    for (char c : name)
        if (!(c == ' ' && (squeezed.empty() || squeezed.back() == ' '))) squeezed += c;
    while (!squeezed.empty() && (squeezed.back() == ' ' || squeezed.back() == '.')) squeezed.pop_back();
    while (!squeezed.empty() && (squeezed.front() == '.' || squeezed.front() == ' ')) squeezed.erase(0, 1);
    if (squeezed.size() > kMaxNameBytes) {
        // Byte 120 exists because the name is longer than that. If a three-byte character fills
        // bytes 119 to 121, byte 120 is a continuation byte, so the cut steps back to 119 and the
        // whole character is dropped.
        std::size_t cut = kMaxNameBytes;
        // Never in the middle of a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(squeezed[cut]) & 0xC0) == 0x80) --cut;
        squeezed.resize(cut);
        while (!squeezed.empty() && (squeezed.back() == ' ' || squeezed.back() == '.')) squeezed.pop_back();
    }
    // Reached by titles that are empty or consist only of blanks, dots and replaced characters.
    if (squeezed.empty()) squeezed = fmt::format("Chapter {}", number);
    // At least two digits, more when the count needs them, so that names sort by number: chapter 7
    // is "07" of 12 and "007" of 100.
    const int width = std::max<int>(2, static_cast<int>(std::to_string(count).size()));
    return fmt::format("{:0{}} - {}.{}", number, width, squeezed, extension);
}

// One report per book: each export that reaches its end replaces the last one, whether or not it
// was written to the destination.
std::string BookExportService::reportPath(const std::string& bookID) const {
    return joinPath(books_.BookDir(bookID), "report.json");
}

// Missing the preset is not an error here: the call succeeds with Written false and the reasons in
// the report, so callers must look at Written. An error return comes before the report is saved
// and leaves the previously kept one in place.
Result<BookReport> BookExportService::ExportBook(const Context& ctx, const std::string& bookID,
                                                 const ExportOptions& options, const std::string& destination,
                                                 const ExportProgress& progress) {
    const auto book = TRY(orNotFound(repo_.GetBook(bookID), "book not found: {}", bookID));
    const auto data = TRY(books_.GetBook(bookID));
    const auto all = TRY(repo_.ListChapters(bookID));
    std::vector<repository::BookChapterRecord> chapters;
    BookReport report{.BookID = bookID,
                      .Format = options.Format,
                      .Preset = media::presetName(options.Preset),
                      .Pass = true,
                      .Written = false,
                      .Output = destination,
                      .Chapters = {},
                      .Notes = {}};
    // Checks all chapters before any mastering, so a missing rendering is refused before the slow
    // work starts. The index i runs over the full list, skipped chapters included, because
    // data.Chapters is looked up by the same position; both lists must have the same order.
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& c = all[i];
        if (c.Skip) continue;
        std::error_code ec;
        if (!c.RenderedPath || !fs::is_regular_file(*c.RenderedPath, ec))
            return failf("chapter \"{}\" is not rendered yet: render it before the export", c.Title);
        if (data.Chapters && i < data.Chapters->size() && (*data.Chapters)[i].State == "changed")
            report.Notes.push_back(fmt::format(
                "Chapter \"{}\" was edited after it was rendered; its last rendering is exported.", c.Title));
        chapters.push_back(c);
    }
    if (chapters.empty()) return fail("the book has no chapters to export");

    const media::Tools tools = media::Tools::from(installRoot_);
    const bool m4b = options.Format == "m4b";
    // For m4b the destination is the file itself, so "/out/Book.m4b" gives "/out"; for the other
    // formats it is already the folder.
    const std::string folder = m4b ? fs::path(destination).parent_path().string() : destination;
    if (auto ec = files::createFolders(folder.empty() ? "." : folder, 0755); ec)
        return fail(files::sysError("create", folder, ec.value()));
    // Beside the destination, so that moving the finished files there is a rename.
    auto scratch = TRY(media::ScratchDir::create(folder));
    // One step per chapter, plus writing and measuring for m4b, or just the final placing
    // otherwise: 10 chapters make 12 or 11 steps. The step value counts finished work, so the
    // first call reports 0.
    const int steps = static_cast<int>(chapters.size()) + (m4b ? 2 : 1);
    int step = 0;
    auto tell = [&](const std::string& stage) {
        if (progress) progress(step, steps, stage);
    };

    std::vector<std::string> made;  // in the scratch folder
    std::vector<media::M4bChapter> parts;
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        const auto& c = chapters[i];
        tell(fmt::format("Mastering chapter {} of {}", i + 1, chapters.size()));
        if (ctx.done()) return fail(ctx.check().error());
        // Chapter files get their final names already here, since the later move reuses them.
        // Numbers count exported chapters, so skipped ones leave no gap, and the number keeps
        // chapters with equal titles apart.
        const std::string name =
            m4b ? fmt::format("{:04}.wav", i + 1) : chapterFileName(i + 1, chapters.size(), c.Title, options.Format);
        const std::string out = joinPath(scratch.path(), name);
        auto mastered = media::masterFile(ctx, tools, *c.RenderedPath, out, options.Preset);
        if (!mastered) return failf("chapter \"{}\": {}", c.Title, mastered.error().message());
        made.push_back(out);
        parts.push_back({c.Title, out, mastered->levels.duration});
        report.Chapters.push_back(
            {c.ID, c.Title, name, mastered->levels, mastered->verdict.pass, mastered->verdict.problems});
        if (!mastered->normalization.empty() && mastered->normalization != "linear")
            report.Notes.push_back(fmt::format(
                "Chapter \"{}\": loudnorm could not keep the level change linear and adjusted it dynamically.",
                c.Title));
        ++step;
    }

    std::string bookFile;
    if (m4b) {
        tell("Writing the book file");
        media::BookTags tags{.title = book.Title,
                             .author = book.Author,
                             .narrator = book.Narrator,
                             .album = book.Title,
                             .date = book.Year ? std::to_string(*book.Year) : std::string(),
                             .comment = kGeneratedVoiceNote};
        bookFile = joinPath(scratch.path(), "book.m4b");
        TRY(media::writeM4b(ctx, tools, parts, tags, book.CoverPath.value_or(""), bookFile, scratch.path()));
        ++step;
        tell("Measuring the book file");
        std::vector<std::string> titles;
        std::vector<double> seconds;
        for (const auto& p : parts) {
            titles.push_back(p.title);
            seconds.push_back(p.seconds);
        }
        // Computed from the same titles and durations as the parts, in the same order, so mark i
        // belongs to report row i.
        const auto marks = media::chapterMarks(titles, seconds);
        // What a listener hears is the AAC: each chapter is measured again in the book file.
        for (std::size_t i = 0; i < marks.size(); ++i) {
            // Marks are in milliseconds, the measurement takes seconds: a mark from 90000 to
            // 150500 is measured from 90.0 for 60.5 seconds.
            const double start = marks[i].startMs / 1000.0, length = (marks[i].endMs - marks[i].startMs) / 1000.0;
            auto levels = TRY(media::measureLoudness(ctx, tools, bookFile, start, length));
            levels.duration = length;
            auto verdict = media::judge(options.Preset, "m4b", levels);
            auto& row = report.Chapters[i];
            // Overwrites the row filled in after mastering, so a chapter that passed as WAV can
            // still fail as AAC, and all rows name the one book file.
            row.File = fs::path(destination).filename().string();
            row.Levels = levels;
            row.Pass = verdict.pass;
            row.Problems = verdict.problems;
        }
    }
    // Has to come after the m4b block, which replaces the chapter verdicts. A single failing
    // chapter fails the book.
    for (const auto& c : report.Chapters) report.Pass = report.Pass && c.Pass;

    if (!report.Pass) {
        report.Notes.push_back(fmt::format(
            "Nothing was written: {} chapter(s) miss the {} preset after mastering (see each chapter's problems).",
            std::count_if(report.Chapters.begin(), report.Chapters.end(), [](const auto& c) { return !c.Pass; }),
            report.Preset));
    } else if (m4b) {
        std::error_code ec;
        // The scratch folder lies in the same folder as the destination, so this is a move within
        // one file system, which replaces an existing file in one step.
        fs::rename(bookFile, destination, ec);
        if (ec) return fail(files::sysError("rename", destination, ec.value()));
        syncFolder(folder);
        report.Written = true;
    } else {
        // Every chapter file is finished and synced; only the renames remain, and a failing one
        // takes back those that went before it.
        std::vector<std::string> placed;
        for (const auto& from : made) {
            const std::string to = joinPath(destination, fs::path(from).filename().string());
            std::error_code ec;
            fs::rename(from, to, ec);
            if (ec) {
                for (const auto& p : placed) fs::remove(p, ec);
                return fail(files::sysError("rename", to, ec.value()));
            }
            placed.push_back(to);
        }
        syncFolder(destination);
        report.Written = true;
    }
    // The last stage does not advance the counter itself, so it is set to the total here, for
    // failed presets too.
    step = steps;
    tell(report.Written ? "Exported" : "Not exported");
    // The report is what GetBookReport shows until the next export.
    if (auto s = files::writeFileAtomic(reportPath(bookID), nlohmann::json(report).dump(2)); !s)
        report.Notes.push_back("The report was not kept: " + s.error().message());
    // A failed save does not fail the export; its note appears only in this returned report.
    return report;
}

Result<BookReport> BookExportService::GetBookReport(const Context& ctx, const std::string& bookID) {
    TRY(orNotFound(repo_.GetBook(bookID), "book not found: {}", bookID));
    if (auto kept = files::readFile(reportPath(bookID), 16u << 20); kept) {
        // Broken text gives a discarded value instead of an exception. It is not an object, so
        // control falls through to measuring.
        auto j = nlohmann::json::parse(*kept, nullptr, /*allow_exceptions=*/false);
        if (j.is_object()) return j.get<BookReport>();
    }
    BookReport report{.BookID = bookID,
                      .Format = "",
                      .Preset = "none",
                      .Pass = true,
                      .Written = false,
                      .Output = "",
                      .Chapters = {},
                      .Notes = {"Not exported yet: the rendered chapters as they are."}};
    const media::Tools tools = media::Tools::from(installRoot_);
    for (const auto& c : TRY(repo_.ListChapters(bookID))) {
        // Chapters without a rendering are left out here, whereas ExportBook refuses the book
        // because of them.
        if (c.Skip || !c.RenderedPath) continue;
        auto levels = media::measureLoudness(ctx, tools, *c.RenderedPath);
        if (!levels) {
            // A chapter that cannot be measured becomes a failed row carrying the error text, and
            // the others are still measured.
            report.Chapters.push_back({c.ID, c.Title, "", {}, false, {levels.error().message()}});
            report.Pass = false;
            continue;
        }
        // Passes without a verdict, since no preset is applied to these levels.
        report.Chapters.push_back({c.ID, c.Title, fs::path(*c.RenderedPath).filename().string(), *levels, true, {}});
    }
    // This report is not saved, so each call measures again until an export has kept one.
    return report;
}

}  // namespace orvane::service
