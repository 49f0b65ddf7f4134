/*
 * Provides the shared fixture for the media tests: a temporary folder with a migrated database and
 * a workspace, and repositories and services wired on top of them. SetUp opens the database,
 * creates the workspace and then calls build(), so the accessors are usable only after it has run.
 * The free functions make WAV and MP3 samples and run external tools for checking results.
 */
#pragma once
// A real database file, a real workspace folder and sample audio made on the spot.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "db/migrations.h"
#include "osexec/osexec.h"
#include "repository/audio_repository.h"
#include "repository/generated_audio_repository.h"
#include "repository/project_repository.h"
#include "service/audio_service.h"
#include "service/generated_audio_service.h"
#include "service/project_service.h"
#include "support/migrated_db.h"
#include "support/testing.h"
#include "system/environment.h"

namespace orvane::service::test {

// The defaults describe one second of sound: 44100 frames x 2 channels x 2 bytes = 176400 data
// bytes. Changing rate, channels or bits alone changes the duration, because dataBytes is not
// recalculated.
struct WavFields {
    std::uint16_t channels = 2;
    std::uint16_t bits = 16;
    std::uint32_t rate = 44100;
    std::int64_t byteRate = -1;  // -1: derived from the others
    std::string form = "WAVE";
    std::uint32_t dataBytes = 176400;
};

// Writes the lowest n bytes of v, least significant first, and drops higher ones. For example,
// le(176436, 4) gives 34 B1 02 00 in hex. n must not exceed 8, the width of v.
inline std::string le(std::uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
    return s;
}

// A canonical 44-byte-header PCM file; the samples are a simple ramp.
inline std::string makeWav(const WavFields& w) {
    // A byteRate of zero or more is written as given, even if it contradicts the other fields, so
    // a test can build an inconsistent header. The derived default is 44100 * 2 * 2 = 176400.
    std::uint32_t byteRate = w.byteRate >= 0 ? std::uint32_t(w.byteRate) : w.rate * w.channels * (w.bits / 8);
    // The RIFF size counts everything after its own first 8 bytes, hence 36 header bytes plus the
    // data. form must be four characters long for the header to stay at 44 bytes.
    std::string s = "RIFF" + le(36 + w.dataBytes, 4) + w.form;
    s += "fmt " + le(16, 4) + le(1, 2) + le(w.channels, 2) + le(w.rate, 4) + le(byteRate, 4) +
         le(w.channels * (w.bits / 8), 2) + le(w.bits, 2);
    s += "data" + le(w.dataBytes, 4);
    for (std::uint32_t i = 0; i < w.dataBytes; ++i) s.push_back(char(i * 7));
    return s;
}

// Standard error is merged into the output, so a caller can print r.out to explain a failure. If
// the run reports an error, the test is marked failed and an empty Output is returned, so callers
// still check the status.
inline osexec::Output runTool(const std::string& program, std::vector<std::string> args) {
    osexec::Command c;
    c.program = program;
    c.args = std::move(args);
    c.out = osexec::Stdio::pipe;
    c.errToOut = true;
    auto r = osexec::run(Context::background(), c);
    EXPECT_OK(r) << (r ? "" : r.error().message());
    return r ? *r : osexec::Output{};
}

// A one-second MP3 made by ffmpeg.
inline void makeMp3(const std::string& path) {
    // The -y flag lets ffmpeg overwrite an existing file instead of asking.
    auto r = runTool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", path});
    ASSERT_TRUE(r.status.success()) << r.out;
}

class MediaServices : public ::testing::Test {
protected:
    void SetUp() override {
        // The database has to be open before build(), which dereferences it; the ASSERT on the
        // next line stops a null pointer from getting that far.
        db = orvane::testing::openMigratedDatabase(tmp.file("t.db"));
        ASSERT_TRUE(db);
        ASSERT_OK(workspace.EnsureWorkspace());
        build();
    }
    std::string wsFile(const std::string& rel) const { return joinPath(workspace.Root(), rel); }
    // A project made through the service, so that its folder exists as in real use.
    std::string newProject() {
        // Every project is named "p", so tests must tell them apart by the returned id.
        auto p = projectService().CreateProject("p", "");
        EXPECT_OK(p) << p.error().message();
        return p ? p->ID : "";
    }
    repository::Project& projectRepo() { return *projectRepo_; }
    repository::AudioRepository& audioRepo() { return *audioRepo_; }
    repository::GeneratedAudio& generatedRepo() { return *generatedRepo_; }
    Project& projectService() { return *projectService_; }
    AudioService& audio() { return *audio_; }
    GeneratedAudioService& generated() { return *generated_; }
    void build() {
        projectRepo_ = std::make_unique<repository::Project>(*db);
        audioRepo_ = std::make_unique<repository::AudioRepository>(*db);
        generatedRepo_ = std::make_unique<repository::GeneratedAudio>(*db);
        // Services are handed the repositories by reference, so the repositories above must exist
        // first.
        projectService_ = std::make_unique<Project>(*projectRepo_, workspace);
        audio_ = std::make_unique<AudioService>(*audioRepo_, workspace);
        generated_ = std::make_unique<GeneratedAudioService>(*generatedRepo_);
    }

    // Declaration order matters: workspace is initialised from tmp, so tmp must come before it.
    // Members are destroyed in reverse, so services go before repositories, then the database, and
    // the temporary folder last.
    testing::TempDir tmp;
    std::unique_ptr<db::Database> db;
    Workspace workspace = Workspace::NewWorkspace(tmp.file("workspace"));

private:
    std::unique_ptr<repository::Project> projectRepo_;
    std::unique_ptr<repository::AudioRepository> audioRepo_;
    std::unique_ptr<repository::GeneratedAudio> generatedRepo_;
    std::unique_ptr<Project> projectService_;
    std::unique_ptr<AudioService> audio_;
    std::unique_ptr<GeneratedAudioService> generated_;
};

}  // namespace orvane::service::test
