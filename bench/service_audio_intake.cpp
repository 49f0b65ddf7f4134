// One intake of a recording as the application does it: UploadAudio (copy into the project,
// probe) and the reference the speech service will get (converted to mono 24 kHz WAV and cached),
// on a real database in a fresh folder. One intake per process, so that /usr/bin/time -v around
// it reads the peak memory of exactly this work (bench/audio_intake.sh).
//
//   bench_service_audio_intake RECORDING WORK_FOLDER
// prints: upload <s> reference <s> total <s> duration <s> peak_rss_self <KiB>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "db/database.h"
#include "db/migrations.h"
#include "repository/audio_repository.h"
#include "repository/project_repository.h"
#include "service/audio_service.h"
#include "service/project_service.h"
#include "system/workspace.h"

using namespace orvane;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long peakRSSKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

int failWith(const std::string& what, const Error& e) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s RECORDING WORK_FOLDER\n", argv[0]);
        return 2;
    }
    const std::string recording = argv[1], work = argv[2];
    auto db = db::Database::Open(work + "/voice_cloner.db");
    if (!db) return failWith("open database", db.error());
    if (auto s = db::Migrate(**db); !s) return failWith("migrate", s.error());
    Workspace workspace = Workspace::NewWorkspace(work + "/workspace");
    if (auto s = workspace.EnsureWorkspace(); !s) return failWith("workspace", s.error());
    repository::Project projectRepo(**db);
    repository::AudioRepository audioRepo(**db);
    service::Project projects(projectRepo, workspace);
    service::AudioService audio(audioRepo, workspace);
    auto project = projects.CreateProject("intake", "");
    if (!project) return failWith("create project", project.error());

    const auto start = Clock::now();
    auto stored = audio.UploadAudio(project->ID, recording);
    if (!stored) return failWith("upload", stored.error());
    const double upload = since(start);
    const auto convertStart = Clock::now();
    auto reference = audio.ReferencePath(stored->ID);
    if (!reference) return failWith("reference", reference.error());
    const double convert = since(convertStart);
    std::printf("upload %.3f reference %.3f total %.3f duration %.3f peak_rss_self %ld\n", upload, convert,
                since(start), stored->Duration, peakRSSKiB());
    return 0;
}
