/*
 * Takes manuscripts in, keeps them as a book row with chapter rows, and gives them back as the
 * data the page shows. Both imports and CreateBook end in store; reads go through dataOf and
 * chapterData, which work out a chapter's state from its row and then let a hook refine it. Edits
 * to chapters change the repository first and read the result back the same way. Covers and copied
 * reference recordings lie in the book's folder: they are written before the row that names them,
 * and removed after that row has changed or gone.
 */
#include "service/book_service.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "speech/lexicon.h"
#include "speech/speech_text.h"
#include "system/environment.h"
#include "system/files.h"
// Generated from frontend/src/lib/presetSpeakers.json (cmake/preset_speakers.cmake).
#include "service/preset_speakers.h"

namespace orvane::repository {

// Stands in the record's own namespace because nlohmann::json finds it there by argument-dependent
// lookup.
void to_json(nlohmann::json& j, const LexiconEntryRecord& e) {
    j = nlohmann::json{
        {"match", e.Match}, {"say", e.Say}, {"whole_word", e.WholeWord}, {"case_sensitive", e.CaseSensitive}};
}

}  // namespace orvane::repository

namespace orvane::service {

namespace {

namespace fs = std::filesystem;

// A cover larger than this is not an image anyone needs for a book.
constexpr std::size_t kMaxCoverBytes = 16u << 20;
// An input file at most this large is read; EPUBs with many images rarely pass 100 MB.
constexpr std::size_t kMaxManuscriptBytes = 256u << 20;

// An absent value becomes null, so its key is still present in the object.
nlohmann::json optionalJSON(const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

// Text that does not parse counts as no value, so one damaged voice does not keep its book from
// being listed.
std::optional<nlohmann::json> storedJSON(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// The blocks of a chapter's text between blank lines, each trimmed; blank ones dropped. Unlike
// books::splitParagraphs, a block keeps its own line breaks, since the user wrote them.
std::vector<std::string> blocksOf(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    // Runs at each blank line and once after the last line. Several blank lines in a row flush an
    // empty block, which is dropped: "a\nb\n\n\nc" gives the two blocks "a\nb" and "c".
    auto flush = [&] {
        auto t = text::trim(cur);
        if (!t.empty()) out.emplace_back(t);
        cur.clear();
    };
    std::size_t i = 0;
    // i reaches the size itself when the text is empty or ends in a line break; substr then gives
    // an empty line, which just flushes. A last line without a break sets i past the size and ends
    // the loop.
    while (i <= text.size()) {
        std::size_t nl = text.find('\n', i);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(i, nl - i);
        if (text::trim(line).empty())
            flush();
        else {
            if (!cur.empty()) cur += '\n';
            cur.append(line);
        }
        i = nl + 1;
    }
    flush();
    return out;
}

// Joins the blocks from "from" up to but not including "to", so a split can use the same index as
// the end of one part and the start of the other.
std::string joinBlocks(const std::vector<std::string>& blocks, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (!out.empty()) out += "\n\n";
        out += blocks[i];
    }
    return out;
}

// The position in UTF-16 code units (as the page counts a string) of every byte offset.
std::vector<long long> utf16Offsets(std::string_view s) {
    // One entry more than there are bytes, so that an end offset equal to the text's size can be
    // looked up too.
    std::vector<long long> at(s.size() + 1);
    long long u = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        at[i] = u;
        auto c = static_cast<unsigned char>(s[i]);
        // Bytes of the form 10xxxxxx continue a character and add nothing. A lead byte from 0xF0
        // starts a four-byte character, which UTF-16 writes as a surrogate pair. For "a", such a
        // character and "b", the offsets are 0, 1, 3, 3, 3, 3 and 4 at the end.
        if ((c & 0xC0) != 0x80) u += c >= 0xF0 ? 2 : 1;
    }
    at[s.size()] = u;
    return at;
}

// Where each spoken chunk lies in the text, as [start, end) in UTF-16 units. A chunk is the
// text's words with white space collapsed and markup taken out, in order, so each one is found
// by walking the text character by character past whatever the chunk does not hold.
std::vector<std::pair<long long, long long>> chunkSpans(std::string_view text, std::size_t chunkChars) {
    auto plan = speech::planSpeech(text, chunkChars);
    auto u16 = utf16Offsets(text);
    std::vector<std::pair<long long, long long>> out;
    // Kept from one chunk to the next, so a sentence that occurs twice is found at its second
    // place the second time.
    std::size_t cur = 0;
    for (const auto& piece : plan.pieces) {
        if (piece.isPause()) continue;
        std::optional<std::size_t> start;
        std::size_t end = cur;
        for (char c : piece.text) {
            // White space is skipped on the chunk's side, since one space there may stand for
            // several characters in the text. With "One.\n\nTwo." spoken as two chunks, the spans
            // are [0, 4) and [6, 10): the blank line belongs to neither.
            if (text::isSpace(c)) continue;
            while (cur < text.size() && text[cur] != c) ++cur;
            // The text ran out before the chunk did. What was matched so far still makes a span; a
            // later chunk finds no start and gets none.
            if (cur == text.size()) break;
            if (!start) start = cur;
            end = ++cur;
        }
        if (start) out.emplace_back(u16[*start], u16[end]);
    }
    return out;
}

// Of the characters to be spoken (skipped chapters aside), the percentage rendered; a chapter
// changed since its rendering counts as rendered until it is rendered again.
long long bookProgress(const std::vector<BookChapterData>& chapters) {
    // Weighted by length, so a long chapter moves the bar more than a short one. With 1000
    // characters rendered and 3000 rendering at 50, that is 1000 + 1500 of 4000, or 62.5, cut to
    // 62.
    double total = 0, done = 0;
    for (const auto& c : chapters) {
        if (c.Skip) continue;
        total += static_cast<double>(c.Characters);
        const double part = c.State == "rendered" || c.State == "changed" ? 100
                            : c.State == "rendering"                      ? static_cast<double>(c.Progress)
                                                                          : 0;
        done += static_cast<double>(c.Characters) * part / 100;
    }
    // A book whose chapters are all skipped has a total of 0 and reports 0 instead of dividing by
    // it.
    return total > 0 ? static_cast<long long>(100 * done / total) : 0;
}

// The order of the tests is the rule: a job waiting or running wins over older audio, so a chapter
// rendered again shows the new job's state at once.
std::string chapterState(const repository::BookChapterRecord& c) {
    const std::string job = c.JobStatus.value_or("");
    if (job == "queued") return "queued";
    if (job == "running") return "rendering";
    if (c.Error || job == "failed" || job == "cancelled") {
        // A failed or cancelled attempt does not hide audio from an earlier one; with a rendered
        // path the chapter goes on as "rendered".
        if (!c.RenderedPath) return "failed";
    }
    if (c.RenderedPath) return "rendered";
    if (c.Error || job == "failed") return "failed";
    return "not_rendered";
}

std::string coverExtension(const std::string& mediaType) {
    if (mediaType == "image/png") return ".png";
    if (mediaType == "image/gif") return ".gif";
    if (mediaType == "image/webp") return ".webp";
    // Other media types are stored as .jpg. That matters for imports, where the type comes from
    // the manuscript; SetBookCover passes types found by imageType.
    return ".jpg";
}

// By the first bytes: the picture formats a player shows as a cover.
std::optional<std::string> imageType(std::string_view head) {
    if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
    // WebP is a RIFF container: bytes 4 to 7 hold the size and differ from file to file, so the
    // tag at byte 8 is tested apart from the one at 0.
    if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") return "image/webp";
    return std::nullopt;
}

// A missing key and a null are treated alike: an error when the field is required, otherwise an
// empty string. A value of another type is refused in both cases.
Result<std::string> textField(const nlohmann::json& o, const char* key, bool required) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) {
        if (required) return failf("\"{}\" is required", key);
        return std::string();
    }
    if (!it->is_string()) return failf("\"{}\" must be a text", key);
    return it->get<std::string>();
}

}  // namespace

void to_json(nlohmann::json& j, const BookChapterData& c) {
    j = nlohmann::json{{"id", c.ID},
                       {"position", c.Position},
                       {"title", c.Title},
                       {"characters", c.Characters},
                       {"estimated_seconds", c.EstimatedSeconds},
                       {"skip", c.Skip},
                       {"voice", optionalJSON(c.Voice)},
                       {"state", c.State},
                       {"progress", c.Progress},
                       {"error", optionalJSON(c.Error)},
                       {"duration", optionalJSON(c.Duration)},
                       {"audio_url", optionalJSON(c.AudioURL)},
                       {"chunks_to_render", optionalJSON(c.ChunksToRender)}};
    // Set by GetBookChapter. In a book's chapter list these keys are left out, not null, which
    // keeps whole texts out of that answer.
    if (c.Text) j["text"] = *c.Text;
    auto spans = [](const std::vector<std::pair<long long, long long>>& v) {
        auto out = nlohmann::json::array();
        for (const auto& [a, b] : v) out.push_back({a, b});
        return out;
    };
    if (c.Chunks) j["chunks"] = spans(*c.Chunks);
    if (c.LexiconMatches) j["lexicon_matches"] = spans(*c.LexiconMatches);
}

// ListBooks does not load chapters, so its books have null for "chapters" and 0 for "characters";
// the count of chapters comes from the book's own row.
void to_json(nlohmann::json& j, const BookData& b) {
    j = nlohmann::json{{"id", b.ID},
                       {"project_id", b.ProjectID},
                       {"title", b.Title},
                       {"author", b.Author},
                       {"narrator", b.Narrator},
                       {"year", optionalJSON(b.Year)},
                       {"description", b.Description},
                       {"language", b.Language},
                       {"voice", optionalJSON(b.Voice)},
                       {"cover_url", optionalJSON(b.CoverURL)},
                       {"chapter_count", b.ChapterCount},
                       {"characters", b.Characters},
                       {"progress", b.Progress},
                       {"chapters", optionalJSON(b.Chapters)},
                       {"warnings", b.Warnings.empty() ? nlohmann::json::array() : nlohmann::json(b.Warnings)}};
}

// A field that is missing or null stays unset, and UpdateBookChapter then keeps the stored value.
// An empty "text" is a value and clears the chapter.
Result<ChapterEdit> parseChapterEdit(const nlohmann::json& j) {
    if (!j.is_object()) return fail("a chapter edit is an object with \"title\", \"text\" or \"skip\"");
    ChapterEdit e;
    if (auto it = j.find("title"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return fail("\"title\" must be a text");
        e.Title = it->get<std::string>();
    }
    if (auto it = j.find("text"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return fail("\"text\" must be a text");
        e.Text = it->get<std::string>();
    }
    if (auto it = j.find("skip"); it != j.end() && !it->is_null()) {
        if (!it->is_boolean()) return fail("\"skip\" must be true or false");
        e.Skip = it->get<bool>();
    }
    return e;
}

Result<repository::BookDetails> parseBookDetails(const nlohmann::json& j) {
    if (!j.is_object()) return fail("book details are an object");
    repository::BookDetails d;
    // Trimmed before the test, so a title of blanks is refused. The other fields are taken as they
    // were sent.
    d.Title = std::string(text::trim(TRY(textField(j, "title", true))));
    if (d.Title.empty()) return fail("a book needs a title");
    d.Author = TRY(textField(j, "author", false));
    d.Narrator = TRY(textField(j, "narrator", false));
    d.Description = TRY(textField(j, "description", false));
    if (auto it = j.find("year"); it != j.end() && !it->is_null()) {
        // The type is tested first, because reading a number out of a string would throw. A year
        // written as 1999.0 is a floating-point value and is refused.
        if (!it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() > 9999)
            return fail("\"year\" must be a whole number from 0 to 9999");
        d.Year = it->get<long long>();
    }
    return d;
}

Result<std::vector<repository::LexiconEntryRecord>> parseLexicon(const nlohmann::json& j) {
    if (!j.is_array()) return fail("a lexicon is a list of entries");
    std::vector<repository::LexiconEntryRecord> out;
    for (std::size_t i = 0; i < j.size(); ++i) {
        const auto& e = j[i];
        // Entries are counted from 1 in messages: a bad j[0] is reported as "lexicon entry 1".
        auto where = [&](const Error& err) { return errorf("lexicon entry {}: {}", i + 1, err.message()); };
        if (!e.is_object()) return fail(where(Error("an entry is an object with \"match\" and \"say\"")));
        repository::LexiconEntryRecord r;
        auto match = textField(e, "match", true);
        if (!match) return fail(where(match.error()));
        auto say = textField(e, "say", false);
        if (!say) return fail(where(say.error()));
        r.Match = *match;
        r.Say = *say;
        // Trimmed just for the test; the entry keeps the spaces the user typed around its match.
        if (text::trim(r.Match).empty()) return fail(where(Error("\"match\" must not be blank")));
        for (auto [key, field] :
             {std::pair{"whole_word", &r.WholeWord}, std::pair{"case_sensitive", &r.CaseSensitive}}) {
            auto it = e.find(key);
            // A flag that is missing or null leaves the record's own default in place.
            if (it == e.end() || it->is_null()) continue;
            if (!it->is_boolean()) return fail(where(errorf("\"{}\" must be true or false", key)));
            *field = it->get<bool>();
        }
        out.push_back(std::move(r));
    }
    return out;
}

// Turns the stored voice back into one that can speak. checkVoice stores bare file names for the
// references; they are joined to bookDir here, so moving the data folder does not break them. One
// bad reference fails the whole voice.
Result<BookVoice> readBookVoice(const std::string& stored, const std::string& bookDir) {
    auto j = nlohmann::json::parse(stored, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("a book's voice is not a JSON object");
    BookVoice v;
    v.Voice = TRY(parseVoice(j));
    if (auto id = j.find("voice_id"); id != j.end() && id->is_string()) v.LibraryID = id->get<std::string>();
    if (auto name = j.find("name"); name != j.end() && name->is_string()) v.Name = name->get<std::string>();
    if (auto refs = j.find("reference_files"); refs != j.end() && refs->is_array()) {
        for (const auto& r : *refs) {
            // Only names inside the book's own folder: a restored backup may hold anything.
            if (!r.is_string() || !isSingleFolderName(r.get<std::string>()))
                return fail("a book voice's reference is not a file of the book");
            v.ReferencePaths.push_back(joinPath(bookDir, "voice", r.get<std::string>()));
        }
    }
    return v;
}

// The lookup holds a reference to the voice service, which must outlive it. It lets BookService
// ask for library voices without depending on that service itself.
VoiceLookup libraryVoices(VoiceService& voices) {
    return [&voices](const std::string& id) -> Result<LibraryVoice> {
        auto v = TRY(voices.GetVoice(id));
        LibraryVoice lib{.ID = v.ID, .Name = v.Name, .Voice = {}, .ReferencePaths = {}, .ReferenceText = {}};
        if (!v.Language.empty()) lib.Voice.Language = v.Language;
        if (v.Mode == kVoiceClone) {
            lib.Voice.Mode = VoiceMode::clone;
            lib.ReferencePaths = voices.ReferencePaths(v);
            lib.ReferenceText = v.RefText;
        } else if (v.Mode == kVoiceDesign) {
            lib.Voice.Mode = VoiceMode::design;
            lib.Voice.Instruct = v.Description;
        } else {
            // Modes other than clone and design are taken as a preset speaker.
            lib.Voice.Mode = VoiceMode::custom;
            lib.Voice.Speaker = v.Speaker;
            lib.Voice.Instruct = v.Instruction;
        }
        return lib;
    };
}

BookService::BookService(repository::BookRepository& repo, repository::LexiconRepository& lexicon,
                         repository::Settings& settings, std::string dataRoot, VoiceLookup voices)
    : repo_(repo), lexicon_(lexicon), settings_(settings), dataRoot_(std::move(dataRoot)), voices_(std::move(voices)) {}

std::string BookService::BookDir(const std::string& bookID) const { return joinPath(dataRoot_, "books", bookID); }

// No setting, or one that does not parse, gives the default. Rendering reads the same setting, so
// the chunks marked on the page are cut to the size rendering uses.
std::size_t BookService::chunkChars() {
    auto value = settings_.Get("tts_chunk_chars");
    if (!value) return speech::kChunkCharsDefault;
    auto n = speech::parseChunkChars(*value);
    return n ? std::size_t(*n) : std::size_t(speech::kChunkCharsDefault);
}

// The format is told from the file's name before anything is read, so an unsupported file fails
// without being loaded.
Result<BookData> BookService::ImportBookFile(const std::string& projectID, const std::string& path) {
    auto name = fs::path(path).filename().string();
    auto format = TRY(books::formatOf(name));
    auto bytes = TRY(files::readFile(path, kMaxManuscriptBytes));
    auto m = books::readManuscript(format, bytes);
    if (!m) return failf("import {}: {}", name, m.error().message());
    // A manuscript without a title takes the file's name without its extension: "moby.epub"
    // becomes "moby".
    if (m->Title.empty()) m->Title = fs::path(name).stem().string();
    return store(projectID, std::move(*m));
}

Result<BookData> BookService::ImportBookBytes(const std::string& projectID, const std::string& fileName,
                                              std::string_view bytes) {
    // Drops folders from the name sent with the bytes; the name serves for the format, messages
    // and the title, not to open a file.
    auto name = fs::path(fileName).filename().string();
    auto format = TRY(books::formatOf(name));
    if (bytes.size() > kMaxManuscriptBytes) return failf("import {}: larger than {} bytes", name, kMaxManuscriptBytes);
    auto m = books::readManuscript(format, bytes);
    if (!m) return failf("import {}: {}", name, m.error().message());
    if (m->Title.empty()) m->Title = fs::path(name).stem().string();
    return store(projectID, std::move(*m));
}

Result<BookData> BookService::CreateBook(const std::string& projectID, const std::string& title,
                                         const std::string& text) {
    auto t = std::string(text::trim(title));
    if (t.empty()) return fail("a book needs a title");
    auto m = books::readText(text, false);
    m.Title = t;
    return store(projectID, std::move(m));
}

// Takes the manuscript to rows in this order: checks, cover file, rows, read back. Until
// CreateBook succeeds, the new folder is the one thing that has to be undone.
Result<BookData> BookService::store(const std::string& projectID, books::Manuscript m) {
    if (!TRY(repo_.ProjectExists(projectID))) return failf("project not found: {}", projectID);
    // Chapters without paragraphs go before numbering, so the "Chapter 1", "Chapter 2" given to
    // untitled chapters have no gaps.
    std::erase_if(m.Chapters, [](const books::Chapter& c) { return c.Paragraphs.empty(); });
    if (m.Chapters.empty()) return fail("the manuscript holds no text");
    repository::BookRecord book{.ID = newUUID(),
                                .ProjectID = projectID,
                                .Title = m.Title,
                                .Author = m.Author,
                                .Narrator = {},
                                .Year = m.Year,
                                .Description = m.Description,
                                .Language = m.Language,
                                .Voice = std::nullopt,
                                .CoverPath = std::nullopt,
                                .ChapterCount = 0};
    std::vector<repository::BookChapterRecord> chapters;
    std::size_t total = 0;
    for (std::size_t i = 0; i < m.Chapters.size(); ++i) {
        repository::BookChapterRecord c;
        c.ID = newUUID();
        c.BookID = book.ID;
        c.Position = static_cast<long long>(i);
        c.Title = m.Chapters[i].Title.empty() ? fmt::format("Chapter {}", i + 1) : m.Chapters[i].Title;
        c.Text = books::joinParagraphs(m.Chapters[i].Paragraphs);
        // Sizes are in bytes, not characters, as the limit below is.
        total += c.Text.size();
        chapters.push_back(std::move(c));
    }
    if (total > kMaxBookText) return failf("the manuscript's text is larger than {} MB", kMaxBookText >> 20);
    if (m.Cover) {
        // A cover that cannot be kept leaves the book without one, not without its text.
        auto dir = BookDir(book.ID);
        auto path = joinPath(dir, "cover" + coverExtension(m.Cover->MediaType));
        if (auto ec = files::createFolders(dir, 0755); ec)
            m.Warnings.push_back(fmt::format("the cover was not kept: {}", ec.message()));
        else if (auto w = files::writeFileAtomic(path, m.Cover->Bytes); !w)
            m.Warnings.push_back(fmt::format("the cover was not kept: {}", w.error().message()));
        else
            book.CoverPath = path;
    }
    // The folder carries the book's new id and nothing else uses it, so it can be removed whole
    // when the rows were not stored. The repository's error is the one returned, whatever comes of
    // the removal.
    if (auto s = repo_.CreateBook(book, chapters); !s) {
        std::error_code ec;
        fs::remove_all(BookDir(book.ID), ec);
        return fail(s.error());
    }
    // Read back instead of built from the local record, whose ChapterCount is a placeholder 0. The
    // import's warnings are not stored and appear in this answer alone.
    auto stored = TRY(repo_.GetBook(book.ID));
    auto data = TRY(dataOf(stored, true));
    data.Warnings = std::move(m.Warnings);
    return data;
}

Result<BookData> BookService::dataOf(const repository::BookRecord& b, bool withChapters) {
    BookData d{.ID = b.ID,
               .ProjectID = b.ProjectID,
               .Title = b.Title,
               .Author = b.Author,
               .Narrator = b.Narrator,
               .Year = b.Year,
               .Description = b.Description,
               .Language = b.Language,
               .Voice = storedJSON(b.Voice),
               .CoverURL = std::nullopt,
               .ChapterCount = b.ChapterCount,
               .Characters = 0,
               .Chapters = std::nullopt,
               .Warnings = {}};
    // The path's file name changes with every new cover, so the page never shows a stale one.
    if (b.CoverPath) d.CoverURL = fmt::format("/books/{}/{}", b.ID, fs::path(*b.CoverPath).filename().string());
    if (!withChapters) return d;
    auto chapters = TRY(repo_.ListChapters(b.ID));
    d.Chapters.emplace();
    d.Chapters->reserve(chapters.size());
    for (const auto& c : chapters) {
        auto data = chapterData(b, c);
        // Skipped chapters count toward the book's characters, while bookProgress leaves them out.
        d.Characters += data.Characters;
        d.Chapters->push_back(std::move(data));
    }
    d.Progress = bookProgress(*d.Chapters);
    return d;
}

BookChapterData BookService::chapterData(const repository::BookRecord& b, const repository::BookChapterRecord& c) {
    BookChapterData d;
    d.ID = c.ID;
    d.Position = c.Position;
    d.Title = c.Title;
    d.Characters = static_cast<long long>(speech::countChars(c.Text));
    double speed = 1;
    // A chapter's own voice replaces the book's entirely: if it names no speed, the estimate uses
    // 1, not the book's speed.
    auto voice = c.Voice ? c.Voice : b.Voice;
    if (auto j = storedJSON(voice); j && j->contains("speed") && (*j)["speed"].is_number())
        speed = std::clamp((*j)["speed"].get<double>(), speech::kSpeedMin, speech::kSpeedMax);
    // Speed divides the time: 1.25 turns an estimate of 100 seconds into 80. The clamp above keeps
    // a stored speed outside the permitted range from distorting it.
    d.EstimatedSeconds = static_cast<double>(d.Characters) / (kCharactersPerSecond * speed);
    d.Skip = c.Skip;
    // Just the chapter's own voice; null tells the page that the chapter follows the book's.
    d.Voice = storedJSON(c.Voice);
    d.State = chapterState(c);
    d.Progress = d.State == "rendering" ? c.JobProgress.value_or(0) : (d.State == "rendered" ? 100 : 0);
    // The chapter's own error comes first. The job's error fills in only for a failed chapter, so
    // a chapter that still has audio does not show why a later job failed.
    d.Error = c.Error ? c.Error : (d.State == "failed" ? c.JobError : std::nullopt);
    d.Duration = c.Duration;
    // Runs last because the hook reads the state set above and may replace it. A chapter turned
    // from "rendered" to "changed" keeps the progress of 100 it was given before.
    if (chapterHook_) chapterHook_(b, c, d);
    return d;
}

Result<BookData> BookService::GetBook(const std::string& id) {
    auto b = TRY(orNotFound(repo_.GetBook(id), "book not found: {}", id));
    return dataOf(b, true);
}

Result<std::vector<BookData>> BookService::ListBooks(const std::string& projectID) {
    std::vector<BookData> out;
    for (const auto& b : TRY(repo_.ListByProject(projectID))) out.push_back(TRY(dataOf(b, false)));
    return out;
}

// Adds to the listed data what the chapter's editor needs: the text, its chunks and the lexicon's
// matches.
Result<BookChapterData> BookService::GetBookChapter(const std::string& chapterID) {
    auto c = TRY(orNotFound(repo_.GetChapter(chapterID), "chapter not found: {}", chapterID));
    auto b = TRY(repo_.GetBook(c.BookID));
    auto d = chapterData(b, c);
    d.Text = c.Text;
    // Planned on the text as written, before the lexicon, since the spans mark places in what the
    // page shows.
    d.Chunks = chunkSpans(c.Text, chunkChars());
    std::vector<speech::LexiconEntry> entries;
    for (const auto& e : TRY(lexicon_.List(b.ProjectID)))
        entries.push_back({e.Match, e.Say, e.WholeWord, e.CaseSensitive});
    auto u16 = utf16Offsets(c.Text);
    d.LexiconMatches.emplace();
    // The matches come as byte positions and are turned into UTF-16 units, like the chunks' spans,
    // so that the page can use both directly.
    for (const auto& [from, to] : speech::lexiconMatches(c.Text, entries))
        d.LexiconMatches->emplace_back(u16[from], u16[to]);
    return d;
}

Result<BookChapterData> BookService::UpdateBookChapter(const std::string& chapterID, const ChapterEdit& edit) {
    auto c = TRY(orNotFound(repo_.GetChapter(chapterID), "chapter not found: {}", chapterID));
    // A given title is trimmed and must not end up empty; without one the stored title stays.
    std::string title = edit.Title ? std::string(text::trim(*edit.Title)) : c.Title;
    if (title.empty()) return fail("a chapter needs a title");
    std::string text = edit.Text ? *edit.Text : c.Text;
    if (text.size() > kMaxBookText) return failf("a chapter's text is larger than {} MB", kMaxBookText >> 20);
    TRY(repo_.UpdateChapter(chapterID, title, text, edit.Skip.value_or(c.Skip)));
    // Read again after the update, so that state, spans and chunks to render follow the new text.
    return GetBookChapter(chapterID);
}

// atParagraph is the first block of the new chapter, counted from 0. Splitting three blocks at 1
// keeps the first and moves the other two.
Result<BookData> BookService::SplitBookChapter(const std::string& chapterID, long long atParagraph) {
    auto c = TRY(orNotFound(repo_.GetChapter(chapterID), "chapter not found: {}", chapterID));
    auto blocks = blocksOf(c.Text);
    // 0 and the number of blocks itself are refused, as either would leave one part empty. A
    // chapter of one block therefore cannot be split.
    if (atParagraph < 1 || atParagraph >= static_cast<long long>(blocks.size()))
        return failf("a chapter of {} paragraphs splits before paragraph 1 to {}, not {}", blocks.size(),
                     blocks.size() > 1 ? blocks.size() - 1 : 0, atParagraph);
    auto at = static_cast<std::size_t>(atParagraph);
    repository::BookChapterRecord tail;
    tail.ID = newUUID();
    tail.Title = c.Title + " (continued)";
    tail.Text = joinBlocks(blocks, at, blocks.size());
    // Skip and voice go with the new part, so it is treated as its text was before the split.
    tail.Skip = c.Skip;
    tail.Voice = c.Voice;
    TRY(repo_.SplitChapter(c, joinBlocks(blocks, 0, at), tail));
    return GetBook(c.BookID);
}

Result<BookData> BookService::MergeBookChapters(const std::string& chapterID, const std::string& nextChapterID) {
    auto first = TRY(orNotFound(repo_.GetChapter(chapterID), "chapter not found: {}", chapterID));
    auto second = TRY(orNotFound(repo_.GetChapter(nextChapterID), "chapter not found: {}", nextChapterID));
    // The order of the arguments counts: positions 3 and 4 merge, 4 and 3 do not, nor do 3 and 5.
    if (second.BookID != first.BookID || second.Position != first.Position + 1)
        return fail("only a chapter and the one right after it can be merged");
    std::string text = first.Text;
    // The blank line keeps the two texts apart as paragraphs; it is left out when either side is
    // blank.
    if (!text::trim(second.Text).empty()) {
        if (!text::trim(text).empty()) text += "\n\n";
        text += second.Text;
    }
    TRY(repo_.MergeChapters(first, second, text));
    return GetBook(first.BookID);
}

Status BookService::DeleteBook(const std::string& id) {
    auto b = TRY(orNotFound(repo_.GetBook(id), "book not found: {}", id));
    // Called while the rows still exist: the rendering service finds the jobs to cancel through
    // the book's chapters.
    if (onDelete_) onDelete_(b.ID);
    TRY(repo_.DeleteBook(b.ID));
    std::error_code ec;
    fs::remove_all(BookDir(b.ID), ec);
    // The book is already gone from the repository, so a folder that cannot be removed is logged
    // and the deletion still succeeds.
    if (ec) log::printf("book {}: its folder stays: {}", b.ID, ec.message());
    return {};
}

// Checks a requested voice and returns the JSON text to store. For a cloned library voice it also
// copies the recordings into the book's folder, so the files are there before SetBookVoice stores
// the text that names them.
Result<std::string> BookService::checkVoice(const std::string& projectID, const std::string& bookID,
                                            const nlohmann::json& request) {
    if (!request.is_object()) return fail("a voice is an object: {\"voice_id\"} or a voice as scripts take it");
    auto id = request.find("voice_id");
    // Without a library id the request is itself the voice. The callback tells the check which
    // project a recording belongs to.
    if (id == request.end() || id->is_null())
        return nlohmann::json(TRY(checkInlineVoice(request, projectID,
                                                   [this](const std::string& id) {
                                                       return orNotFound(repo_.RecordingProject(id),
                                                                         "recording not found: {}", id);
                                                   })))
            .dump();
    if (!id->is_string()) return fail("\"voice_id\" must be a text");
    if (!voices_) return fail("the voice library is not available");
    auto lib = TRY(voices_(id->get<std::string>()));
    nlohmann::json stored = lib.Voice;
    stored["voice_id"] = lib.ID;
    stored["name"] = lib.Name;
    if (lib.Voice.Mode == VoiceMode::clone) {
        // The book keeps its own copies: a voice deleted from the library, or a restore on
        // another machine, must not leave the book without a narrator.
        auto dir = joinPath(BookDir(bookID), "voice");
        if (auto ec = files::createFolders(dir, 0755); ec) return failf("create {}: {}", dir, ec.message());
        auto names = nlohmann::json::array();
        for (std::size_t i = 0; i < lib.ReferencePaths.size(); ++i) {
            auto ext = fs::path(lib.ReferencePaths[i]).extension().string();
            // The number keeps the copies of one voice apart. An extension counts with its dot and
            // is kept up to six characters: ".flac" stays, ".backup" is dropped. Choosing the same
            // voice again writes over its former copies.
            auto name = fmt::format("{}-{}{}", lib.ID.substr(0, 8), i, ext.size() <= 6 ? ext : std::string());
            TRY(files::copyFile(lib.ReferencePaths[i], joinPath(dir, name), {.replace = true}));
            names.push_back(name);
        }
        if (names.empty()) return failf("library voice {} has no reference recording", lib.ID);
        // Emptied because the copies listed in reference_files take the place of project
        // recordings; chapterJob looks up recordings when there are no such copies.
        stored["audio_ids"] = nlohmann::json::array();
        stored["reference_files"] = std::move(names);
        stored["ref_text"] = lib.ReferenceText;
    }
    return stored.dump();
}

// A null voice clears the stored one: a chapter then follows the book's voice, and a book is left
// without a narrator.
Status BookService::SetBookVoice(const std::string& bookID, const nlohmann::json& voice,
                                 const std::optional<std::string>& chapterID) {
    auto b = TRY(orNotFound(repo_.GetBook(bookID), "book not found: {}", bookID));
    std::optional<std::string> stored;
    if (!voice.is_null()) stored = TRY(checkVoice(b.ProjectID, b.ID, voice));
    if (!chapterID) return repo_.SetVoice(b.ID, stored);
    auto c = TRY(orNotFound(repo_.GetChapter(*chapterID), "chapter not found: {}", *chapterID));
    // The voice's files lie in this book's folder, so a chapter of another book could not find
    // them.
    if (c.BookID != b.ID) return failf("chapter {} belongs to another book", *chapterID);
    return repo_.SetChapterVoice(c.ID, stored);
}

Status BookService::SetBookDetails(const std::string& bookID, const repository::BookDetails& details) {
    TRY(orNotFound(repo_.GetBook(bookID), "book not found: {}", bookID));
    return repo_.SetDetails(bookID, details);
}

Result<BookData> BookService::SetBookCover(const std::string& bookID, const std::string& imagePath) {
    auto b = TRY(orNotFound(repo_.GetBook(bookID), "book not found: {}", bookID));
    auto bytes = TRY(files::readFile(imagePath, kMaxCoverBytes));
    // Judged by content, not by the file's name, and the extension of the stored copy follows from
    // it.
    auto type = imageType(bytes);
    if (!type) return failf("not a JPEG, PNG, GIF or WebP image: {}", fs::path(imagePath).filename().string());
    auto dir = BookDir(b.ID);
    if (auto ec = files::createFolders(dir, 0755); ec) return failf("create {}: {}", dir, ec.message());
    auto path = joinPath(dir, fmt::format("cover-{}{}", newUUID().substr(0, 8), coverExtension(*type)));
    TRY(files::writeFileAtomic(path, bytes));
    // The new file is already written when the row changes, so the row does not point to a missing
    // cover. If the row cannot be changed, the new file goes and the old cover stays.
    if (auto s = repo_.SetCover(b.ID, path); !s) {
        std::error_code ec;
        fs::remove(path, ec);
        return fail(s.error());
    }
    // The old cover goes last, when the row no longer names it, and only if it lies directly in
    // this book's folder. A failed removal is ignored, since the new cover is in place.
    if (b.CoverPath && *b.CoverPath != path && fs::path(*b.CoverPath).parent_path() == fs::path(dir)) {
        std::error_code ec;
        fs::remove(*b.CoverPath, ec);
    }
    return GetBook(b.ID);
}

Result<std::string> BookService::CoverPath(const std::string& bookID, const std::string& fileName) {
    auto b = TRY(orNotFound(repo_.GetBook(bookID), "book not found: {}", bookID));
    // The requested name is compared with the stored one and never made into a path, so a name
    // other than the current cover's, such as that of a replaced cover, is answered with
    // not_found.
    if (!b.CoverPath || fs::path(*b.CoverPath).filename().string() != fileName)
        return fail(Error("no such cover", Errc::not_found));
    return *b.CoverPath;
}

Result<std::vector<repository::LexiconEntryRecord>> BookService::GetLexicon(const std::string& projectID) {
    return lexicon_.List(projectID);
}

// Chapters are not touched here. Their keys are worked out again when they are next read, and
// those whose spoken text the new entries alter then show as changed.
Status BookService::SetLexicon(const std::string& projectID,
                               const std::vector<repository::LexiconEntryRecord>& entries) {
    if (!TRY(repo_.ProjectExists(projectID))) return failf("project not found: {}", projectID);
    return lexicon_.Set(projectID, entries);
}

}  // namespace orvane::service
