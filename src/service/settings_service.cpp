#include "service/settings_service.h"

#include <charconv>
#include <cmath>

#include "jobs/handlers/speech_text.h"

namespace orvane::service {

namespace {

// The silence between the lines of a spoken script, in seconds.
Status checkScriptGap(const std::string& value) {
    double v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || end != value.data() + value.size() || !std::isfinite(v) || v < 0 || v > 30)
        return failf("script_gap_seconds must be a number of seconds from 0 to 30, got '{}'", value);
    return {};
}

}  // namespace

void to_json(nlohmann::json& j, const SettingsData& s) {
    j = nlohmann::json{{"whisper_model", s.WhisperModel},
                       {"qwen_voice_design_model", s.QwenVoiceDesignModel},
                       {"qwen_voice_clone_model", s.QwenVoiceCloneModel},
                       {"qwen_voice_custom_model", s.QwenVoiceCustomModel},
                       {"qwen_models_downloaded", s.ModelsDownloaded},
                       {"continue_on_cpu", s.ContinueOnCPU},
                       {"tts_chunk_chars", s.TTSChunkChars}};
}

Result<SettingsData> Settings::GetSettings() {
    auto all = settingsRepo_.GetAll();
    if (!all) return fail(all.error());
    auto get = [&](const char* key) {
        auto it = all->find(key);
        return it == all->end() ? std::string() : it->second;
    };
    return SettingsData{get("whisper_model"),           get("qwen_voice_design_model"), get("qwen_voice_clone_model"),
                        get("qwen_voice_custom_model"), get("qwen_models_downloaded"),  get("continue_on_cpu"),
                        get("tts_chunk_chars")};
}

Status Settings::SetSetting(const std::string& key, const std::string& value) {
    if (key == "tts_chunk_chars") TRY(jobs::handlers::parseChunkChars(value));
    if (key == "script_gap_seconds") TRY(checkScriptGap(value));
    if (auto s = settingsRepo_.Set(key, value); !s) return s;
    std::string plugin;
    if (key == "whisper_model") {
        plugin = "whisper";
    } else if (key == "qwen_voice_clone_model" || key == "qwen_voice_custom_model") {
        plugin = "qwen";
    } else {
        return {};
    }
    auto row = pluginRepo_.GetByName(plugin);
    if (row && row->Installed && row->Enabled) engine_.RestartInBackground(plugin);
    return {};
}

}  // namespace orvane::service
