#pragma once
// The model settings as one record, and single settings written by the user. A changed model
// setting restarts the service that uses it, in the background, so it starts with the new model.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "repository/plugin_repository.h"
#include "repository/settings_repository.h"
#include "service/ai_engine.h"
#include "service/remote_engine.h"

namespace orvane::service {

struct SettingsData {
    std::string WhisperModel;          // "whisper_model"
    std::string QwenVoiceDesignModel;  // "qwen_voice_design_model"
    std::string QwenVoiceCloneModel;   // "qwen_voice_clone_model"
    std::string QwenVoiceCustomModel;  // "qwen_voice_custom_model"
    std::string ModelsDownloaded;      // "qwen_models_downloaded"
    std::string ContinueOnCPU;         // "continue_on_cpu"
    std::string TTSChunkChars;         // "tts_chunk_chars"
    // The remote engines; the API keys themselves never leave the back-end.
    std::string TTSEngine;             // "tts_engine", "local" when unset
    std::string STTEngine;             // "stt_engine", "local" when unset
    std::string TTSRemoteCustomURL;    // "tts_remote_custom_url"
    std::string TTSRemoteDesignURL;    // "tts_remote_design_url"
    std::string TTSRemoteCloneURL;     // "tts_remote_clone_url"
    std::string STTRemoteURL;          // "stt_remote_url"
    std::string STTRemoteModel;        // "stt_remote_model"
    std::string RemoteSlotsPerServer;  // "remote_slots_per_server", "2" when unset
    std::string RemoteCAFile;          // "remote_ca_file"
    std::string RemoteTTSKeySet;       // "remote_tts_key_set": "true" or "false"
    std::string RemoteSTTKeySet;       // "remote_stt_key_set"
    // The quality check: "" (unset) lets a job choose "retry" or "off" by what can hear.
    std::string QCMode;     // "qc_mode"
    std::string QCMaxWer;   // "qc_max_wer", "0.2" when unset
    std::string QCRetries;  // "qc_retries", "2" when unset
};
void to_json(nlohmann::json& j, const SettingsData& s);

class Settings {
public:
    Settings(repository::Settings& settingsRepo, repository::Plugin& pluginRepo, AIEngine& engine,
             RemoteEngine* remote = nullptr)
        : settingsRepo_(settingsRepo), pluginRepo_(pluginRepo), engine_(engine), remote_(remote) {}

    Result<SettingsData> GetSettings();
    // Any key is stored. "whisper_model" restarts the whisper service, "qwen_voice_clone_model"
    // and "qwen_voice_custom_model" the qwen service, when that plugin is installed and enabled;
    // the call returns before the restart. "tts_chunk_chars" must be a whole number from 100 to
    // 5000; anything else is refused and not stored.
    // The remote settings are checked first ("tts_engine" local or remote, server URLs that are
    // http(s), plain http only to this machine unless prefixed "insecure:", 1 to 16 slots, a
    // readable PEM file) and take effect at once.
    Status SetSetting(const std::string& key, const std::string& value);
    // Stores (an empty key removes) the API key of "tts" or "stt"; it is never returned.
    Status SetRemoteAPIKey(const std::string& service, const std::string& key);
    // Called after a setting is stored, on the caller's thread (the speech API restarts its
    // listener). Set once at start, before concurrent use.
    void OnChange(std::function<void(const std::string& key)> fn) { onChange_ = std::move(fn); }

private:
    repository::Settings& settingsRepo_;
    repository::Plugin& pluginRepo_;
    AIEngine& engine_;
    RemoteEngine* remote_;
    std::function<void(const std::string& key)> onChange_;
};

}  // namespace orvane::service
