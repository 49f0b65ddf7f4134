#pragma once
// The user's voices, kept outside every project: a clone speaks from reference recordings copied
// into the voice's own folder, a design from a description, a custom voice with a preset speaker
// and a style instruction. A voice generates in any project with its own parameters, so no job
// depends on a project's recordings; a design take can become a clone voice (the way to keep a
// designed speaker); voices travel as zip archives.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/database.h"
#include "jobs/events/publisher.h"
#include "repository/audio_repository.h"
#include "repository/generated_audio_repository.h"
#include "repository/job_repository.h"
#include "repository/project_repository.h"
#include "repository/voice_repository.h"
#include "service/queue.h"
#include "service/voice_archive.h"
#include "system/workspace.h"

namespace orvane::service {

inline constexpr const char* kVoiceClone = "clone";
inline constexpr const char* kVoiceDesign = "design";
inline constexpr const char* kVoiceCustom = "custom";

// The languages the generation views offer, by code.
inline constexpr std::array<std::string_view, 10> kSpeechLanguages = {"en", "de", "fr", "es", "it",
                                                                      "pt", "ru", "zh", "ja", "ko"};

// A voice as the views and the API see it.
struct VoiceData : repository::VoiceRecord {
    // "/voices/<id>/sample" once the voice has a sample take.
    std::optional<std::string> SampleURL;
};

// Keys "id", "name", "mode", "language", "ref_text", "references" ([{"file", "duration"}]),
// "description", "speaker", "instruction", "note", "tags", "sample_url" (null without a
// sample), "created_at", "updated_at".
void to_json(nlohmann::json& j, const VoiceData& v);

// The generation settings the views start from for a voice of that mode and language.
nlohmann::json voiceSettingsDefaults(std::string_view mode, const std::string& language);

class VoiceService {
public:
    struct Stores {
        db::Database& db;
        repository::VoiceRepository& voices;
        repository::AudioRepository& audio;
        repository::GeneratedAudio& generated;
        repository::Job& jobs;
        repository::Project& projects;
    };
    // voicesRoot: the folder that holds one folder per voice.
    VoiceService(Stores stores, Queue& queue, const Workspace& workspace, jobs::JobEventFanout& jobEvents,
                 std::string voicesRoot);
    ~VoiceService();
    VoiceService(const VoiceService&) = delete;
    VoiceService& operator=(const VoiceService&) = delete;

    // Ordered by name, whatever its case.
    Result<std::vector<VoiceData>> ListVoices();
    // "voice not found: <id>" when there is none.
    Result<VoiceData> GetVoice(const std::string& id);
    // The voice of that name compared without case; nothing when there is none.
    Result<std::optional<VoiceData>> FindVoiceByName(const std::string& name);

    // fields: {name, mode, language, reference_audio_ids?, ref_text?, description?, speaker?,
    // instruction?, tags?, note?}. A clone's recordings are copied into the voice's folder.
    Result<VoiceData> CreateVoice(const nlohmann::json& fields);
    // fields: any of {name, language, ref_text, description, speaker, instruction, tags, note}.
    Result<VoiceData> UpdateVoice(const std::string& id, const nlohmann::json& fields);
    // The row and the voice's folder; a preview under way is cancelled.
    Status DeleteVoice(const std::string& id);

    // A voice made from a take: a design take becomes a clone voice speaking from a copy of the
    // take (its text the transcript, the description kept as the note), a clone take keeps its
    // references, a custom take its speaker and instruction.
    Result<VoiceData> SaveVoiceFromGenerated(const std::string& generatedID, const std::string& name);
    // A job of the voice's mode outside every project; its take becomes the voice's sample.
    Result<std::string> PreviewVoice(const std::string& id, const std::string& text);
    // Who asks for a generation, when it is not the user in a view.
    struct JobOrigin {
        std::string JobID;   // the id to queue under; "" for a new one
        std::string Client;  // the program that asked, kept in the payload as "client"; "" for none
    };
    // A generation job in the project with the voice's own parameters over settings (speed,
    // language and the rest; the voice's language where settings name none).
    Result<std::string> GenerateWithVoice(const std::string& projectID, const std::string& voiceID,
                                          const std::string& title, const std::string& text,
                                          const nlohmann::json& settings, const JobOrigin& origin = {});

    // The voice as one zip at archivePath: voice.json, the references, the sample.
    Status ExportVoice(const std::string& id, const std::string& archivePath);
    // A voice from an archive that anyone may have made: all of it or nothing. A name in use
    // gets " (2)", " (3)", ... added.
    Result<VoiceData> ImportVoice(const std::string& archivePath, const VoiceArchiveLimits& limits = {});

    // The voice's folder, and the full paths of its references in order.
    std::string Folder(const std::string& id) const;
    std::vector<std::string> ReferencePaths(const repository::VoiceRecord& v) const;

    // Job events: a completed preview's take becomes the voice's sample.
    void OnJobEvent(const nlohmann::json& event);

private:
    struct Job {
        std::string type;
        nlohmann::json payload;
    };
    Result<Job> jobFor(const repository::VoiceRecord& v, const std::string& title, const std::string& text,
                       nlohmann::json settings) const;
    Result<repository::VoiceRecord> getRecord(const std::string& id);
    Status checkNameFree(const std::string& name, const std::string& exceptID = {});
    // Inserts the row and moves the staged folder into the voice's place; on any failure neither
    // remains.
    Result<VoiceData> install(const repository::VoiceRecord& v, const std::string& staging);
    Result<std::string> stagingFolder();
    void sweepStaging() const;
    // Copies each file into the staging folder as reference-<n> with its extension, measured.
    Result<std::vector<repository::VoiceReference>> stageReferences(const std::vector<std::string>& paths,
                                                                    const std::string& staging);
    std::string resolve(const std::string& path) const;

    Stores stores_;
    Queue& queue_;
    const Workspace& workspace_;
    jobs::JobEventFanout& jobEvents_;
    std::string voicesRoot_;
    int subscription_ = 0;
};

}  // namespace orvane::service
