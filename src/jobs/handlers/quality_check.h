#pragma once
// The quality check of a generation: each chunk, once accepted as audio, is transcribed and
// measured, and judged against its text (speech/quality.h). Hearing runs on a thread of its own
// while the next chunk is spoken, since the transcription and speech services are separate
// processes. A chunk that fails is spoken again with a new seed when the mode says so, and the
// best attempt is kept.

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "jobs/transcriber.h"
#include "repository/quality_repository.h"
#include "speech/quality.h"

namespace orvane::repository {
class Settings;
}

namespace orvane::jobs::handlers {

struct QualitySettings {
    speech::QualityMode mode = speech::QualityMode::off;
    double maxWer = speech::kQualityMaxWerDefault;
    int retries = speech::kQualityRetriesDefault;
};

// The settings as a job applies them. Unset "qc_mode" is "retry" when an engine can hear and
// "off" when none can; note then says why, for the job's log. Values that do not parse fall
// back to the defaults.
QualitySettings readQualitySettings(repository::Settings& settings, Transcriber& hearing, std::string& note);

// A seed for attempt (2, 3, ...) of a job's chunk: the same on a retried job, different for
// every attempt and chunk. 31 bits, as every engine takes.
std::uint32_t retrySeed(const std::string& jobID, std::size_t index, int attempt);

// One attempt at a chunk, heard.
struct HeardAttempt {
    std::string path;  // its audio file
    std::string transcript;
    speech::ChunkVerdict verdict;
    double seconds = 0;
    std::string unheard;  // why the transcriber gave no text; the verdict then means nothing
};

// Transcribes and measures the chunk file at path and judges it against text.
HeardAttempt hearChunk(const Context& ctx, Transcriber& hearing, const std::string& path, const std::string& text,
                       const std::string& language, double speed, double maxWer);

// A chunk's outcome, kept until the take is written and its place in it known.
struct CheckedChunk {
    std::size_t index = 0;  // 1-based
    std::string text;
    HeardAttempt best;
    int attempts = 1;
    bool flagged = false;
};

class QualityRun {
public:
    // Speaks the chunk again with the seed; gives the new file.
    using Respeak = std::function<Result<std::string>(std::size_t index, const std::string& text, std::uint32_t seed)>;
    // A line for the job's log; progress: show it in the job's progress too.
    using Report = std::function<void(const std::string& line)>;

    QualityRun(const Context& ctx, Transcriber& hearing, QualitySettings settings, std::string language, double speed,
               std::string jobID, Respeak respeak, Report report);
    // Waits for a hearing still running: it must not outlive the job's files.
    ~QualityRun();
    QualityRun(const QualityRun&) = delete;
    QualityRun& operator=(const QualityRun&) = delete;

    // Starts hearing chunk index of total (its file at path) in the background. The chunk
    // before it must have been settled.
    void hear(std::size_t index, std::size_t total, const std::string& text, const std::string& path);
    // Waits for the chunk being heard; with "retry", speaks a failing one again up to the
    // retries allowed and keeps the best attempt. Gives that chunk's index and the file to keep;
    // nothing when no chunk was pending. Errors: the job's cancellation, or a failed respeak's.
    Result<std::optional<std::pair<std::size_t, std::string>>> settle();

    const std::vector<CheckedChunk>& chunks() const { return chunks_; }

private:
    const Context& ctx_;
    Transcriber& hearing_;
    QualitySettings settings_;
    std::string language_;
    double speed_;
    std::string jobID_;
    Respeak respeak_;
    Report report_;
    struct Pending {
        std::size_t index, total;
        std::string text;
        std::future<HeardAttempt> heard;
    };
    std::optional<Pending> pending_;
    std::vector<CheckedChunk> chunks_;
};

// The chunks' rows for the store: each one's place in the take from the seconds of the kept
// audio, the pauses before them (seconds, by chunk) and the crossfade between neighbours; speed
// stretches the speech (never the pauses) after the join.
std::vector<repository::ChunkQualityRecord> qualityRecords(const std::string& jobID,
                                                           const std::vector<CheckedChunk>& chunks,
                                                           const std::vector<double>& pausesBefore, double crossfade,
                                                           double stretch);

}  // namespace orvane::jobs::handlers
