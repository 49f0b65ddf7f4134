/*
 * Joins chapter audio files into one M4B with a single ffmpeg run. writeM4b turns the chapters
 * into two scratch text files, a concat list and an FFMETADATA file that chapterMarks and
 * ffmetadata build, and hands both to ffmpeg as inputs, followed by the cover if there is one. The
 * order of these inputs matters, because the -map options refer to them by number: 0 is the audio,
 * 1 the metadata, 2 the cover.
 */
#include "media/m4b.h"

#include <cmath>

#include <fmt/format.h>

#include "core/text.h"
#include "system/environment.h"
#include "system/files.h"

namespace orvane::media {

namespace {

// The concat demuxer's quoting: inside single quotes, a quote is closed, escaped and reopened.
std::string concatQuoted(const std::string& path) {
    std::string q = "'";
    for (char c : path) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Decides by the extension alone, ignoring case, without opening the file. A cover with another
// extension is encoded to MJPEG instead of copied.
bool copiesAsIs(const std::string& cover) {
    const std::string ext = orvane::text::lower(fileExtension(cover));
    return ext == ".jpg" || ext == ".jpeg" || ext == ".png";
}

}  // namespace

std::string escapeMetadata(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // Dropping the carriage return leaves one escaped line feed where the value had CRLF.
        if (c == '\r') continue;
        if (c == '=' || c == ';' || c == '#' || c == '\\' || c == '\n') out += '\\';
        out += c;
    }
    return out;
}

std::string ffmetadata(const BookTags& tags, const std::vector<ChapterMark>& marks) {
    std::string out = ";FFMETADATA1\n";
    auto tag = [&](const char* key, const std::string& value) {
        // An empty value writes no line at all, so a book without an author gets neither artist
        // nor album_artist.
        if (!value.empty()) out += fmt::format("{}={}\n", key, escapeMetadata(value));
    };
    tag("title", tags.title);
    tag("artist", tags.author);
    tag("album_artist", tags.author);
    tag("composer", tags.narrator);
    tag("album", tags.album.empty() ? tags.title : tags.album);
    tag("genre", "Audiobook");
    tag("date", tags.date);
    tag("comment", tags.comment);
    for (const auto& m : marks) {
        out += fmt::format("\n[CHAPTER]\nTIMEBASE=1/1000\nSTART={}\nEND={}\n", m.startMs, m.endMs);
        // The title has to follow its [CHAPTER] header, since a key belongs to the section opened
        // last. For the same reason the book's own tags are written before this loop.
        tag("title", m.title);
    }
    return out;
}

std::vector<ChapterMark> chapterMarks(const std::vector<std::string>& titles, const std::vector<double>& seconds) {
    std::vector<ChapterMark> marks;
    double total = 0;
    // Stops at the shorter list, so a title without a length gets no mark.
    for (std::size_t i = 0; i < titles.size() && i < seconds.size(); ++i) {
        // Start and end round the same running total, so each chapter begins exactly where the
        // last one ended. Three chapters of 1.0004 s end at 1000, 2001 and 3001 ms; rounding each
        // length alone would give 3000.
        ChapterMark m{titles[i], std::llround(total * 1000), 0};
        total += seconds[i];
        m.endMs = std::llround(total * 1000);
        marks.push_back(std::move(m));
    }
    return marks;
}

Status writeM4b(const Context& ctx, const Tools& tools, const std::vector<M4bChapter>& chapters, const BookTags& tags,
                const std::string& cover, const std::string& out, const std::string& scratch) {
    if (chapters.empty()) return fail("a book file needs at least one chapter");
    std::string list;
    std::vector<std::string> titles;
    std::vector<double> seconds;
    for (const auto& c : chapters) {
        list += "file " + concatQuoted(c.path) + "\n";
        titles.push_back(c.title);
        seconds.push_back(c.seconds);
    }
    const std::string listPath = joinPath(scratch, "chapters.txt");
    const std::string metaPath = joinPath(scratch, "metadata.txt");
    TRY(files::writeFileAtomic(listPath, list, 0644));
    TRY(files::writeFileAtomic(metaPath, ffmetadata(tags, chapterMarks(titles, seconds)), 0644));

    // "-safe 0" lets the concat demuxer accept absolute paths and unusual characters in the list.
    std::vector<std::string> args{"-y", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "concat", "-safe",
                                  "0",  "-i",           listPath,   "-i",        metaPath};
    // The "file:" prefix keeps a colon in the cover's name from being read as a protocol.
    if (!cover.empty()) args.insert(args.end(), {"-i", "file:" + cover});
    args.insert(args.end(), {"-map", "0:a", "-map_metadata", "1", "-map_chapters", "1"});
    if (!cover.empty()) {
        args.insert(args.end(),
                    {"-map", "2:v", "-c:v", copiesAsIs(cover) ? "copy" : "mjpeg", "-disposition:v", "attached_pic"});
    }
    // The ipod flavour of the MP4 muxer writes the Nero chapter atom and the QuickTime chapter
    // track together; faststart puts the index first, so that a player starts without reading
    // to the end of ten hours.
    args.insert(args.end(), {"-c:a", "aac", "-b:a", kM4bBitRate, "-movflags", "+faststart", "-f", "ipod"});
    return runFFmpegInto(ctx, tools.ffmpeg, std::move(args), out, "write the book file");
}

}  // namespace orvane::media
