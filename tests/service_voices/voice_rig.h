#pragma once
// The voice library over a real database file and real folders, inside the real job pipeline
// (queue, scheduler, worker, the three speech handlers) against the scripted stand-in TTS
// service on loopback. Two projects, "p1" and "p2", each with a recording.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "client/base64.h"
#include "jobs/handlers/speech_handlers.h"
#include "media/wav.h"
#include "repository/audio_repository.h"
#include "repository/project_repository.h"
#include "repository/voice_repository.h"
#include "service/project_service.h"
#include "service/voice_service.h"
#include "service_jobs/pipeline.h"
#include "support/scripted_service.h"
#include "support/testing.h"
#include "support/text_wav.h"

namespace orvane::service::test {

namespace fs = std::filesystem;
using jobs::test::eventually;
using nlohmann::json;

class ReadyEngine : public jobs::PluginReadiness {
public:
    Status EnsurePluginReady(const Context&, const std::string&) override { return {}; }
};

// Every route answers a take whose samples are "take:" and the request's text.
inline json echoScript() {
    json answer = {{"status", 200}, {"steps", {{{"result_wav_text", "a take"}}}}};
    return {{"health", {200}}, {"routes", {{"/clone", answer}, {"/design", answer}, {"/custom", answer}}}};
}

// The samples of a WAV (what a reference is, whatever its header holds besides).
inline std::string samplesOf(const std::string& wavBytes) {
    auto wav = media::parseWav(wavBytes);
    return wav ? std::string(wav->samples) : "<not a WAV>";
}

// One data folder: its own database, workspace and voices.
class VoiceWorld {
public:
    explicit VoiceWorld(const std::string& root, const std::string& ttsURL)
        : root_(made(root)),
          p(root + "/voice_cloner.db"),
          qwen(ttsURL, std::chrono::seconds(30),
               client::ReadinessWait{.attempts = 3,
                                     .requestTimeout = std::chrono::milliseconds(2000),
                                     .pause = std::chrono::milliseconds(10),
                                     .loadingPause = std::chrono::milliseconds(10)}) {
        p.jc.ScratchRoot = root + "/scratch";
        p.jc.VoicesRoot = voicesRoot();
        events.SetDownstream(&p.publisher);
        p.jc.SetPublisher(&events);
        p.registry[jobs::kTypeQwenGenerate] = &clone;
        p.registry[jobs::kTypeQwenDesign] = &design;
        p.registry[jobs::kTypeQwenCustom] = &custom;
        voices = std::make_unique<VoiceService>(
            VoiceService::Stores{*p.db, voiceRepo, audioRepo, p.generated, *p.jobRepo, projectRepo}, *p.queue,
            p.workspace, events, voicesRoot());
        for (const char* id : {"p1", "p2"}) {
            EXPECT_OK(projectRepo.Create(id, id, p.workspace.Root() + "/" + id, ""));
            EXPECT_OK(p.workspace.EnsureProjectStructure(id));
        }
        p.start();
    }
    ~VoiceWorld() { p.stop(); }

    std::string voicesRoot() const { return root_ + "/voices"; }
    // A 24 kHz mono recording whose samples are text, stored in the project's dataset.
    std::string addRecording(const std::string& project, const std::string& id, const std::string& text) {
        std::string path = p.workspace.Root() + "/" + project + "/audio/raw/" + id + ".wav";
        testing::writeFile(path, testing::textWav(text));
        EXPECT_OK(audioRepo.Create(id, project, id + ".wav", path, 0, 24000, 1));
        return path;
    }
    // Runs the job to its end and returns its final state.
    std::string finish(const std::string& jobID) {
        EXPECT_TRUE(eventually([&] { return p.isFinal(jobID); })) << p.status(jobID);
        return p.status(jobID);
    }
    std::string jobError(const std::string& jobID) {
        auto j = p.jobRepo->GetByID(jobID);
        return j && j->ErrorText.Valid ? j->ErrorText.String : "";
    }
    // The take a completed job left in its project.
    repository::GeneratedAudioRecord takeOf(const std::string& project, const std::string& jobID) {
        auto list = p.generated.ListByProject(project, 100);
        if (list && *list)
            for (auto& r : **list)
                if (r.JobID.Valid && r.JobID.String == jobID) return r;
        ADD_FAILURE() << "no take of job " << jobID;
        return {};
    }
    // Every file and folder below the voices root, relative to it.
    std::set<std::string> voiceFiles() const {
        std::set<std::string> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(voicesRoot(), ec), end; !ec && it != end; it.increment(ec))
            out.insert(fs::relative(it->path(), voicesRoot()).string());
        return out;
    }
    std::size_t voiceRows() {
        auto rows = p.db->query("SELECT id FROM voices");
        return rows ? rows->size() : 0;
    }

private:
    static std::string made(const std::string& root) {
        fs::create_directories(root);
        return root;
    }
    std::string root_;

public:
    jobs::test::Pipeline p;
    jobs::JobEventFanout events;
    repository::VoiceRepository voiceRepo{*p.db};
    repository::AudioRepository audioRepo{*p.db};
    repository::Project projectRepo{*p.db};
    service::Project projects{projectRepo, p.workspace};
    client::QwenClient qwen;
    ReadyEngine engine;
    jobs::handlers::Qwen clone{engine, qwen};
    jobs::handlers::QwenDesign design{engine, qwen};
    jobs::handlers::QwenCustom custom{engine, qwen};
    std::unique_ptr<VoiceService> voices;
};

class VoiceTest : public ::testing::Test {
protected:
    // Parts of the stand-in's requests: the form fields by name, and the references' samples.
    struct Request {
        std::string path;
        std::map<std::string, std::string> fields;
        std::vector<std::string> references;
    };
    std::vector<Request> requests() const {
        std::vector<Request> out;
        for (auto& post : tts.posts()) {
            Request r{post["path"], {}, {}};
            for (auto& part : post["parts"]) {
                auto data = client::decodeBase64(part["data_b64"].get<std::string>()).value_or("<bad>");
                if (part["name"] == "speaker_wav")
                    r.references.push_back(samplesOf(data));
                else
                    r.fields[part["name"].get<std::string>()] = data;
            }
            out.push_back(std::move(r));
        }
        return out;
    }

    testing::TempDir dir;
    testing::ScriptedService tts{"fake_tts.py", echoScript()};
    VoiceWorld world{dir.file("data"), tts.url()};
    VoiceService& voices = *world.voices;
};

}  // namespace orvane::service::test
