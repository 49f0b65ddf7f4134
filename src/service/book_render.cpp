/*
 * Turns chapters into speech jobs and ties finished audio back to them. RenderBook queues what
 * chapterJob builds, and refine builds the same job again when the book service reads a chapter,
 * so stored keys and current keys come from one piece of code. The keys travel in the job's
 * payload and reach the chapter through recordRendering once the job completes. The constructor
 * hooks the object into the book service and the job events, and mu_ keeps a completion from being
 * handled between queuing a chapter and storing its job id.
 */
#include "service/book_render.h"

#include <set>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "jobs/handlers/book_chunks.h"
#include "jobs/handlers/speech_scratch.h"
#include "jobs/job.h"
#include "media/wav.h"
#include "repository/read_back.h"
#include "service/remote_settings.h"
#include "speech/lexicon.h"
#include "speech/speech_text.h"
#include "system/environment.h"
#include "system/files.h"

namespace orvane::service {

namespace {

// A rendering is stored and compared in this joined form, so order counts: keys a1 and b2 give "a1
// b2", not "b2 a1". A key must not contain a space, or keysToRender would split it in two.
std::string joinKeys(const std::vector<std::string>& keys) {
    std::string out;
    for (const auto& k : keys) {
        if (!out.empty()) out += ' ';
        out += k;
    }
    return out;
}

bool inFlight(const repository::BookChapterRecord& c) {
    const std::string s = c.JobStatus.value_or("");
    return s == jobs::kStatusQueued || s == jobs::kStatusRunning;
}

// The settings that name the model a mode speaks with, locally and on remote servers.
std::pair<const char*, const char*> modelSettings(const std::string& type) {
    if (type == jobs::kTypeQwenDesign) return {"qwen_voice_design_model", kTTSDesignURL};
    if (type == jobs::kTypeQwenCustom) return {"qwen_voice_custom_model", kTTSCustomURL};
    return {"qwen_voice_clone_model", kTTSCloneURL};
}

}  // namespace

std::vector<std::string> bookChunkKeys(const jobs::handlers::ChunkVoice& voice, std::string_view spokenText,
                                       std::size_t chunkChars) {
    std::vector<std::string> keys;
    const auto plan = speech::planSpeech(spokenText, chunkChars);
    // Pauses are planned but not spoken, so they get no key. A chunk that occurs twice is listed
    // twice, in the order it is spoken.
    for (const auto& piece : plan.pieces)
        if (!piece.isPause()) keys.push_back(jobs::handlers::chunkKey(voice, piece));
    return keys;
}

long long keysToRender(const std::vector<std::string>& keys, const std::optional<std::string>& rendered) {
    if (!rendered) return static_cast<long long>(keys.size());
    std::set<std::string_view> have;
    for (auto k : text::split(*rendered, ' '))
        if (!k.empty()) have.insert(k);
    long long missing = 0;
    // Counts places, not distinct keys, and ignores order: keys a b c b against "a c" give 2,
    // since b is missing in two places.
    for (const auto& k : keys) missing += have.contains(k) ? 0 : 1;
    return missing;
}

BookRenderService::BookRenderService(BookService& books, repository::BookRepository& repo,
                                     repository::LexiconRepository& lexicon, repository::Settings& settings,
                                     repository::Job& jobs, repository::BookRenderRepository& takes, Queue& queue,
                                     const Workspace& workspace, jobs::JobEventFanout& jobEvents)
    : books_(books),
      repo_(repo),
      lexicon_(lexicon),
      settings_(settings),
      jobs_(jobs),
      takes_(takes),
      queue_(queue),
      workspace_(workspace),
      jobEvents_(jobEvents) {
    // Both hooks hold this, and the destructor ends just the job subscription, so the book service
    // must not call them once this object is gone.
    books_.OnChapterData([this](const repository::BookRecord& b, const repository::BookChapterRecord& c,
                                BookChapterData& d) { refine(b, c, d); });
    books_.OnDelete([this](const std::string& bookID) { cancelJobs(bookID); });
    subscription_ = jobEvents_.Subscribe([this](const nlohmann::json& e) { OnJobEvent(e); });
}

BookRenderService::~BookRenderService() { jobEvents_.Unsubscribe(subscription_); }

std::size_t BookRenderService::chunkChars() {
    auto value = settings_.Get("tts_chunk_chars");
    if (!value) return speech::kChunkCharsDefault;
    auto n = speech::parseChunkChars(*value);
    return n ? std::size_t(*n) : std::size_t(speech::kChunkCharsDefault);
}

// The lexicon belongs to the project, so one changed entry can alter the spoken text, and with it
// the keys, of chapters in several books. A chapter the entry does not touch keeps its text and
// keys.
Result<std::string> BookRenderService::spokenText(const std::string& projectID, const std::string& text) {
    auto rows = TRY(lexicon_.List(projectID));
    std::vector<speech::LexiconEntry> entries;
    entries.reserve(rows.size());
    for (const auto& r : rows) entries.push_back({r.Match, r.Say, r.WholeWord, r.CaseSensitive});
    return speech::applyLexicon(text, entries);
}

// Builds the job but queues and stores nothing, which lets refine call it whenever a chapter is
// read.
Result<ChapterJob> BookRenderService::chapterJob(const repository::BookRecord& book,
                                                 const repository::BookChapterRecord& chapter) {
    const auto& stored = chapter.Voice ? chapter.Voice : book.Voice;
    if (!stored) return failf("chapter \"{}\" has no voice: choose the book's narrator first", chapter.Title);
    const BookVoice bv = TRY(readBookVoice(*stored, books_.BookDir(book.ID)));
    const Voice& voice = bv.Voice;

    ChapterJob job;
    // These settings go into the chunks' identity below, so editing a default here makes chapters
    // already rendered count as changed.
    nlohmann::json settings = {{"language", voice.Language.value_or("en")},
                               {"temperature", 0.7},
                               {"top_p", 0.85},
                               {"top_k", 40},
                               {"sample_rate", 24000},
                               {"enhance_audio", false}};
    if (voice.Speed) settings["speed"] = *voice.Speed;
    nlohmann::json wavs = nlohmann::json::array();
    switch (voice.Mode) {
        case VoiceMode::custom:
            job.Type = jobs::kTypeQwenCustom;
            settings["timbre"] = voice.Speaker;
            settings["instruct"] = voice.Instruct;
            break;
        case VoiceMode::design:
            job.Type = jobs::kTypeQwenDesign;
            // The voice design view's tuning.
            settings["temperature"] = 1;
            settings["top_p"] = 0.9;
            settings["instruct"] = voice.Instruct;
            break;
        case VoiceMode::clone:
            job.Type = jobs::kTypeQwenGenerate;
            // A library voice speaks from the copies the book keeps; an inline one from the
            // project's recordings.
            for (const auto& p : bv.ReferencePaths) wavs.push_back(p);
            if (bv.ReferencePaths.empty()) {
                for (const auto& id : voice.References) {
                    auto path =
                        TRY(orNotFound(repo_.RecordingPath(id), "recording {} of the book's voice was deleted", id));
                    // A relative path is taken from the workspace root: with root /data, rec/a.wav
                    // becomes /data/rec/a.wav.
                    wavs.push_back(path.starts_with('/') ? path : joinPath(workspace_.Root(), path));
                }
            }
            settings["pipeline_has_rvc"] = false;
            settings["ref_text"] = voice.ReferenceText;
            break;
    }
    const std::string spoken = TRY(spokenText(book.ProjectID, chapter.Text));
    // Checked after the lexicon, because replacements can change the length of what the user
    // typed.
    if (auto ok = speech::checkSpeechRequest(spoken, settings); !ok)
        return failf("chapter \"{}\": {}", chapter.Title, ok.error().message());

    // Everything besides the text that shapes the audio: a change to any of it renders the
    // chapter's chunks again.
    const auto [model, remoteURLs] = modelSettings(job.Type);
    // Engine, model and server setting go in as one string, split by line breaks. A missing
    // setting counts as empty, so filling it in later gives new keys.
    jobs::handlers::ChunkVoice identity{
        job.Type,
        settings,
        fmt::format("{}\n{}\n{}", settings_.Get(kTTSEngine).value_or(""), settings_.Get(model).value_or(""),
                    settings_.Get(remoteURLs).value_or("")),
        {}};
    for (const auto& w : wavs) identity.references.push_back(w.get<std::string>());
    job.Keys = bookChunkKeys(identity, spoken, chunkChars());
    // The keys ride along so that the chapter is recorded with those its audio was made for. If
    // the text is edited while the job runs, refine later finds other keys and reports the chapter
    // as changed.
    job.Payload = {{"title", fmt::format("{} — {}", book.Title, chapter.Title)},
                   {"text", spoken},
                   {"settings", settings},
                   {jobs::handlers::kBookPayload,
                    {{"book_id", book.ID}, {"chapter_id", chapter.ID}, {"keys", joinKeys(job.Keys)}}}};
    if (job.Type == jobs::kTypeQwenGenerate) job.Payload["speaker_wavs"] = wavs;
    return job;
}

Result<std::vector<std::string>> BookRenderService::RenderBook(const std::string& bookID,
                                                               const std::vector<std::string>& chapterIDs) {
    // A second call for the same book waits here, then finds the first one's chapters in flight
    // and leaves them out.
    std::lock_guard lk(mu_);
    const auto book = TRY(orNotFound(repo_.GetBook(bookID), "book not found: {}", bookID));
    const auto chapters = TRY(repo_.ListChapters(bookID));
    // The set drops ids named twice. The loop that plans the jobs walks the stored chapters, so
    // the order of the ids does not matter.
    const std::set<std::string> wanted(chapterIDs.begin(), chapterIDs.end());
    for (const auto& id : wanted) {
        if (std::none_of(chapters.begin(), chapters.end(), [&](const auto& c) { return c.ID == id; }))
            return failf("chapter {} is not a chapter of this book", id);
    }
    // Every job is made before the first is queued: a chapter that cannot be rendered leaves
    // the queue as it was.
    std::vector<std::pair<std::string, ChapterJob>> planned;
    for (const auto& c : chapters) {
        if (c.Skip || inFlight(c) || (!wanted.empty() && !wanted.contains(c.ID))) continue;
        planned.emplace_back(c.ID, TRY(chapterJob(book, c)));
    }
    // The chunk store's folder exists from here on; a rendering job speaks into it only while it
    // does, so a book deleted meanwhile is not made again.
    if (!planned.empty()) {
        const std::string store = joinPath(books_.BookDir(bookID), "chunks");
        if (auto ec = files::createFolders(store, 0755); ec) return failf("create {}: {}", store, ec.message());
    }
    std::vector<std::string> ids;
    for (auto& [chapterID, job] : planned) {
        auto id = TRY(queue_.Enqueue(book.ProjectID, job.Type, job.Payload));
        // Stored right after queuing, since recordRendering accepts a job only while the chapter
        // still names it.
        TRY(repo_.SetChapterJob(chapterID, id));
        ids.push_back(std::move(id));
    }
    return ids;
}

void BookRenderService::refine(const repository::BookRecord& book, const repository::BookChapterRecord& chapter,
                               BookChapterData& data) {
    if (chapter.GeneratedID && chapter.RenderedPath) data.AudioURL = "/generated/" + *chapter.GeneratedID;
    if (chapter.Skip) {
        data.ChunksToRender = 0;
        return;
    }
    // A chapter without a voice yet has nothing to compare; its count stays unknown.
    auto job = chapterJob(book, chapter);
    if (!job) return;
    data.ChunksToRender = keysToRender(job->Keys, chapter.RenderedKey);
    // The whole string is compared, not the count. Swapping two chunks leaves none to speak again,
    // yet the audio no longer follows the text, so the chapter is "changed" with a count of 0.
    if (data.State == "rendered" && chapter.RenderedKey != joinKeys(job->Keys)) data.State = "changed";
}

// Runs as the delete hook, while the chapter rows still exist, because the job ids are read from
// them. If that read fails nothing is cancelled, and the deletion goes on.
void BookRenderService::cancelJobs(const std::string& bookID) {
    auto chapters = repo_.ListChapters(bookID);
    if (!chapters) return;
    for (const auto& c : *chapters)
        if (inFlight(c) && c.JobID) (void)queue_.Cancel(*c.JobID);  // a job that ended meanwhile needs nothing
}

void BookRenderService::OnJobEvent(const nlohmann::json& event) {
    // Failed and cancelled jobs need no record here: the book service reads them from the job's
    // status.
    if (event.value("type", "") != "job_completed") return;
    const std::string jobID = event.value("job_id", "");
    // Under the lock: the rendering that queued this job may not have stored its id yet.
    std::lock_guard lk(mu_);
    if (auto s = recordRendering(jobID); !s) log::printf("book chapter of job {}: {}", jobID, s.error().message());
}

// Success with nothing written is the normal answer for a job that is not a book's, a chapter
// deleted meanwhile or a job overtaken by a later one.
Status BookRenderService::recordRendering(const std::string& jobID) {
    const auto job = TRY(jobs_.GetByID(jobID));
    auto payload = nlohmann::json::parse(job.Payload, nullptr, /*allow_exceptions=*/false);
    if (!payload.is_object()) return {};
    auto book = payload.find(jobs::handlers::kBookPayload);
    if (book == payload.end() || !book->is_object()) return {};
    const std::string chapterID = book->value("chapter_id", "");
    auto chapter = repo_.GetChapter(chapterID);
    if (!chapter && chapter.error().is(Errc::not_found)) return {};
    if (!chapter) return fail(chapter.error());
    // A later rendering of the chapter is queued: this one is not what the chapter shows.
    if (chapter->JobID != jobID) return {};
    auto take = TRY(takes_.TakeOfJob(jobID));
    // Kept as the chapter's error, so that it shows on the chapter and not just in the log.
    if (!take) return repo_.SetChapterError(chapterID, "the rendering left no audio");
    // The duration comes from the audio file itself; if that cannot be read, nothing about the
    // chapter is updated.
    auto info = TRY(media::readWavInfo(take->OutputPath));
    return repo_.SetChapterRendered(chapterID, book->value("keys", ""), take->OutputPath, info.Duration, take->ID);
}

}  // namespace orvane::service
