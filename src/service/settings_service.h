#pragma once
// The model settings as one record, and single settings written by the user. A changed model
// setting restarts the service that uses it, in the background, so it starts with the new model.

#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "repository/plugin_repository.h"
#include "repository/settings_repository.h"
#include "service/ai_engine.h"

namespace orvane::service {

struct SettingsData {
    std::string WhisperModel;          // "whisper_model"
    std::string QwenVoiceDesignModel;  // "qwen_voice_design_model"
    std::string QwenVoiceCloneModel;   // "qwen_voice_clone_model"
    std::string QwenVoiceCustomModel;  // "qwen_voice_custom_model"
    std::string ModelsDownloaded;      // "qwen_models_downloaded"
    std::string ContinueOnCPU;         // "continue_on_cpu"
    std::string TTSChunkChars;         // "tts_chunk_chars"
};
void to_json(nlohmann::json& j, const SettingsData& s);

class Settings {
public:
    Settings(repository::Settings& settingsRepo, repository::Plugin& pluginRepo, AIEngine& engine)
        : settingsRepo_(settingsRepo), pluginRepo_(pluginRepo), engine_(engine) {}

    Result<SettingsData> GetSettings();
    // Any key is stored. "whisper_model" restarts the whisper service, "qwen_voice_clone_model"
    // and "qwen_voice_custom_model" the qwen service, when that plugin is installed and enabled;
    // the call returns before the restart. "tts_chunk_chars" must be a whole number from 100 to
    // 5000; anything else is refused and not stored.
    Status SetSetting(const std::string& key, const std::string& value);

private:
    repository::Settings& settingsRepo_;
    repository::Plugin& pluginRepo_;
    AIEngine& engine_;
};

}  // namespace orvane::service
