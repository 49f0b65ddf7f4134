#pragma once
// What every handler call gets besides its job: the process-wide components it may use.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "jobs/events/publisher.h"
#include "jobs/job_control.h"
#include "jobs/locks/slot_pool.h"
#include "jobs/remote_speaker.h"
#include "jobs/transcriber.h"
#include "repository/job_log_repository.h"
#include "repository/job_repository.h"
#include "system/workspace.h"

namespace orvane::repository {
class GeneratedAudio;
class LexiconRepository;
class QualityRepository;
class Settings;
}  // namespace orvane::repository

namespace orvane::jobs {

// Every member is set: the application wires its components in, tests wire real repositories
// over a temporary database and stand-ins for the rest.
struct JobContext {
    repository::Job& JobRepo;
    repository::JobLog& JobLogRepo;
    repository::GeneratedAudio& GeneratedRepo;
    // Where generation jobs run: the GPU lock's one slot, and the remote servers' slots when they
    // take the jobs.
    jobs::SlotPool& Slots;
    // Sends a job that holds a remote slot to its server.
    jobs::RemoteSpeaker& Remote;
    JobControl& Controls;
    const orvane::Workspace& Workspace;
    // Long texts: "tts_chunk_chars" is read from here (the default without it).
    repository::Settings& SettingsRepo;
    // One folder per long generation holds its finished chunks until the job completes.
    std::string ScratchRoot;
    // The runtime's ffmpeg (for speed changes and reference conversion) when it is installed
    // here, else the search path's.
    std::string InstallRoot;
    // The saved voices' folders: a clone job may speak from the references kept there.
    std::string VoicesRoot{};
    // Books' folders: a book's rendering keeps its chunks there and may speak from the
    // references the book keeps.
    std::string BooksRoot{};
    // Absent until the window exists; set once by the startup hook.
    std::atomic<jobs::Publisher*> Publisher{nullptr};
    // Told of each finished chunk file of a long generation before the next chunk is asked for,
    // so that a caller can hand the audio on while the rest is spoken (the speech API streams
    // it). Runs on the worker's thread and must be quick; the file goes once the job completes.
    // Set once at start, before the scheduler runs.
    struct Chunk {
        const std::string& jobID;
        std::size_t index;  // 1-based
        std::size_t total;
        const std::string& path;
        double pauseBefore;  // seconds of silence the plan puts before it
        double stretch;      // the speed still to apply to it (1: none)
    };
    std::function<void(const Chunk&)> OnChunk{};
    // Hears each generated chunk back and where the verdicts go: the quality check. Without
    // them there is no check and nothing about it in a job's log. Set once at start.
    jobs::Transcriber* Hearing = nullptr;
    repository::QualityRepository* QualityRepo = nullptr;
    // The projects' pronunciation lexicons, applied to the text a job sends (never to the text it
    // stores with its take). Without it the text is sent as written. Set once at start.
    repository::LexiconRepository* LexiconRepo = nullptr;

    void SetPublisher(jobs::Publisher* p) { Publisher.store(p); }
    // A "job_progress" event with status "running"; the database is not touched.
    void PublishProgress(const std::string& jobID, int progress, const std::string& message) const;
    // The event with this job's publisher, when there is one.
    void Publish(const JobEvent& e) const { publish(Publisher.load(), e); }
};

}  // namespace orvane::jobs
