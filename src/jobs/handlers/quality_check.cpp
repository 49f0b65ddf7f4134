/*
 * Checks spoken chunks by transcribing and measuring their files, speaks failing ones again, and
 * lays the results out as rows on the take's timeline. The caller alternates hear and settle: hear
 * starts one background task in the single pending slot, and settle empties that slot, runs the
 * retries on the calling thread and appends the outcome to chunks_. First hearings and retries go
 * through the same hearChunk, so their verdicts compare. Once all chunks are settled,
 * qualityRecords turns the list into start and end times.
 */
#include "jobs/handlers/quality_check.h"

#include <algorithm>

#include <fmt/format.h>

#include "jobs/handlers/speech_scratch.h"
#include "media/levels.h"
#include "repository/settings_repository.h"

namespace orvane::jobs::handlers {

using speech::QualityMode;

// An explicit mode wins over the default but still needs a transcriber: without one it becomes
// off, and the note names the mode that was asked for. A mode that is unset or does not parse
// follows what is available. Asking for off leaves the note untouched.
QualitySettings readQualitySettings(repository::Settings& settings, Transcriber& hearing, std::string& note) {
    QualitySettings q;
    auto get = [&](const char* key) -> std::string {
        auto v = settings.Get(key);
        return v ? *v : std::string();
    };
    if (auto w = speech::parseQualityMaxWer(get("qc_max_wer")); w) q.maxWer = *w;
    if (auto r = speech::parseQualityRetries(get("qc_retries")); r) q.retries = *r;
    std::string why;
    const bool canHear = hearing.Available(why);
    const std::string mode = get("qc_mode");
    if (auto m = speech::parseQualityMode(mode); m) {
        q.mode = *m;
        if (q.mode != QualityMode::off && !canHear) {
            q.mode = QualityMode::off;
            note = fmt::format("Quality check off: {} (qc_mode is {})", why, mode);
        }
        return q;
    }
    q.mode = canHear ? QualityMode::retry : QualityMode::off;
    if (!canHear) note = fmt::format("Quality check off: {}", why);
    return q;
}

std::uint32_t retrySeed(const std::string& jobID, std::size_t index, int attempt) {
    Digest d;
    d.add(jobID).add(std::to_string(index)).add(std::to_string(attempt));
    // Eight hex digits give 32 bits and the mask clears the top one, so "ffffffff" becomes
    // 2147483647.
    return static_cast<std::uint32_t>(std::stoull(d.hex().substr(0, 8), nullptr, 16) & 0x7FFFFFFFu);
}

// Measuring and transcribing fail separately. A file that cannot be measured leaves the signs at
// their defaults and is still transcribed and judged; a failed transcription returns early with
// its reason in unheard and no verdict.
HeardAttempt hearChunk(const Context& ctx, Transcriber& hearing, const std::string& path, const std::string& text,
                       const std::string& language, double speed, double maxWer) {
    HeardAttempt a;
    a.path = path;
    speech::AudioSigns signs;
    if (auto levels = media::measureLevels(path); levels) {
        signs.duration = levels->duration;
        for (const auto& s : levels->silences) {
            // The longest silence and the sum are both kept: silences of 0.5 s and 1.5 s give 1.5
            // and 2.0.
            signs.longestSilence = std::max(signs.longestSilence, s.end - s.start);
            signs.silentSeconds += s.end - s.start;
        }
        signs.clippedSamples = levels->clippedSamples;
    }
    // Set before the transcription can fail, because qualityRecords needs the length of an unheard
    // chunk too in order to place those after it.
    a.seconds = signs.duration;
    auto heard = hearing.Transcribe(ctx, path, language);
    if (!heard) {
        a.unheard = heard.error().message();
        return a;
    }
    a.transcript = *heard;
    a.verdict = speech::judgeChunk(text, a.transcript, signs, language, speed, {.maxWer = maxWer});
    return a;
}

QualityRun::QualityRun(const Context& ctx, Transcriber& hearing, QualitySettings settings, std::string language,
                       double speed, std::string jobID, Respeak respeak, Report report)
    : ctx_(ctx),
      hearing_(hearing),
      settings_(settings),
      language_(std::move(language)),
      speed_(speed),
      jobID_(std::move(jobID)),
      respeak_(std::move(respeak)),
      report_(std::move(report)) {}

// The background task uses this object's members and the chunk's file, so neither may go before it
// ends. This matters when the job leaves early between hear and settle.
QualityRun::~QualityRun() {
    if (pending_ && pending_->heard.valid()) pending_->heard.wait();
}

// The task takes its own copies of path and text, since the caller's strings may change or go
// while it runs. A chunk still pending here would be replaced and its result lost, hence the
// settle before each hear.
void QualityRun::hear(std::size_t index, std::size_t total, const std::string& text, const std::string& path) {
    pending_.emplace(Pending{index, total, text, std::async(std::launch::async, [this, path, text] {
                                 return hearChunk(ctx_, hearing_, path, text, language_, speed_, settings_.maxWer);
                             })});
}

namespace {

std::string faultList(const speech::ChunkVerdict& v) {
    std::string out;
    for (const auto& f : v.faults) out += (out.empty() ? "" : ", ") + f;
    return out;
}

std::string describe(const HeardAttempt& a) {
    if (!a.unheard.empty()) return "not heard back: " + a.unheard;
    std::string line = "heard back, " + a.verdict.summary();
    std::vector<std::string> audio;
    for (const auto& f : a.verdict.faults)
        if (f != speech::kFaultWords) audio.push_back(f);
    if (!audio.empty()) {
        line += "; ";
        for (std::size_t i = 0; i < audio.size(); ++i) line += (i ? ", " : "") + audio[i];
    }
    return line;
}

}  // namespace

Result<std::optional<std::pair<std::size_t, std::string>>> QualityRun::settle() {
    if (!pending_) return std::optional<std::pair<std::size_t, std::string>>{};
    // The slot is emptied before the wait, so it is free for the next hear however this call ends.
    Pending p = std::move(*pending_);
    pending_.reset();
    HeardAttempt first = p.heard.get();
    // Checked before the result is used: a cancelled transcription comes back as unheard and would
    // otherwise be recorded as a flagged chunk.
    if (ctx_.done()) return fail(ctx_.check().error());
    const std::string label = p.total > 1 ? fmt::format("Chunk {}/{}: ", p.index, p.total) : std::string();
    report_(label + describe(first));

    CheckedChunk c{p.index, p.text, std::move(first), 1, false};
    // A chunk nobody could hear is not spoken again: another attempt would go unheard as well.
    const bool unheard = !c.best.unheard.empty();
    if (!unheard && settings_.mode == QualityMode::retry) {
        // Attempt 1 is the one already heard, so with 2 retries this runs attempts 2 and 3, and it
        // stops as soon as the best one passes.
        for (int attempt = 2; !c.best.verdict.passed() && attempt <= settings_.retries + 1; ++attempt) {
            report_(fmt::format("{}speaking it again (attempt {} of {}): {}", label, attempt, settings_.retries + 1,
                                faultList(c.best.verdict)));
            auto path = respeak_(p.index, p.text, retrySeed(jobID_, p.index, attempt));
            if (!path) {
                if (ctx_.done()) return fail(ctx_.check().error());
                return fail(path.error());
            }
            ++c.attempts;
            HeardAttempt again = hearChunk(ctx_, hearing_, *path, p.text, language_, speed_, settings_.maxWer);
            if (ctx_.done()) return fail(ctx_.check().error());
            report_(label + describe(again));
            // Each new attempt is compared with the best so far, not with the last one. One that
            // was not heard back has no verdict to compare and never replaces it.
            if (again.unheard.empty() && speech::betterAttempt(again.verdict, c.best.verdict))
                c.best = std::move(again);
        }
    }
    c.flagged = unheard || !c.best.verdict.passed();
    if (c.flagged)
        report_(label + (unheard ? std::string("flagged for review: not heard back")
                                 : "flagged for review: " + faultList(c.best.verdict)));
    else if (c.attempts > 1)
        report_(fmt::format("{}kept attempt {}", label, c.attempts));
    // Copied out before c is moved into the list on the next line.
    std::pair<std::size_t, std::string> kept{c.index, c.best.path};
    chunks_.push_back(std::move(c));
    return std::optional{kept};
}

// Walks the chunks with a running time t. A pause moves t on by its full length; without one, a
// chunk after the first starts earlier by the crossfade, which shrinks with the speech. At stretch
// 2 with a 0.05 s crossfade, chunks of 4 s and 2 s lie at 0 to 2 and 1.975 to 2.975.
std::vector<repository::ChunkQualityRecord> qualityRecords(const std::string& jobID,
                                                           const std::vector<CheckedChunk>& chunks,
                                                           const std::vector<double>& pausesBefore, double crossfade,
                                                           double stretch) {
    std::vector<repository::ChunkQualityRecord> out;
    double t = 0;
    bool afterSpeech = false;
    // Keeps a zero or negative stretch from becoming a divisor.
    const double speed = stretch > 0 ? stretch : 1;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto& c = chunks[i];
        const double pause = i < pausesBefore.size() ? pausesBefore[i] : 0;
        if (pause > 0) {
            t += pause;
        } else if (afterSpeech) {
            t = std::max(0.0, t - crossfade / speed);
        }
        repository::ChunkQualityRecord r;
        r.job_id = jobID;
        r.index = static_cast<std::int64_t>(c.index);
        r.text = c.text;
        r.transcript = c.best.transcript;
        // An unheard chunk has no meaningful verdict, so it is stored with an error rate of 1 and
        // the single fault "unheard".
        r.wer = c.best.unheard.empty() ? c.best.verdict.wer : 1.0;
        r.faults = c.best.verdict.faults;
        if (!c.best.unheard.empty()) r.faults = {"unheard"};
        r.attempts = c.attempts;
        r.state = c.flagged ? repository::kChunkFlagged : repository::kChunkPassed;
        r.start = t;
        t += c.best.seconds / speed;
        r.end = t;
        afterSpeech = true;
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace orvane::jobs::handlers
