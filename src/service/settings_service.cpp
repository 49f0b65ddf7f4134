/*
 * Reads the stored settings into one record with defaults filled in, and writes single settings
 * after checking them. SetSetting() works in a fixed order: check, store, notify the listener,
 * apply remote settings, then restart the local service that uses a changed model. API keys take a
 * separate path through the remote engine's key store, and the record only tells whether one is
 * set.
 */
#include "service/settings_service.h"

#include <charconv>
#include <cmath>

#include "service/api_settings.h"
#include "speech/quality.h"
#include "speech/speech_text.h"

namespace orvane::service {

namespace {

// The silence between the lines of a spoken script, in seconds.
Status checkScriptGap(const std::string& value) {
    // from_chars ignores the locale and stops at the first character it cannot use, so the end
    // check refuses "1.5s" and the error code an empty text. It also accepts "nan" and "inf",
    // which is why isfinite is needed. "30" passes, "30.5" does not.
    double v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || end != value.data() + value.size() || !std::isfinite(v) || v < 0 || v > 30)
        return failf("script_gap_seconds must be a number of seconds from 0 to 30, got '{}'", value);
    return {};
}

}  // namespace

// Every value goes out as text, numbers and flags included: a retry count of two is "2", not 2.
void to_json(nlohmann::json& j, const SettingsData& s) {
    j = nlohmann::json{{"whisper_model", s.WhisperModel},
                       {"qwen_voice_design_model", s.QwenVoiceDesignModel},
                       {"qwen_voice_clone_model", s.QwenVoiceCloneModel},
                       {"qwen_voice_custom_model", s.QwenVoiceCustomModel},
                       {"qwen_models_downloaded", s.ModelsDownloaded},
                       {"continue_on_cpu", s.ContinueOnCPU},
                       {"tts_chunk_chars", s.TTSChunkChars},
                       {"tts_engine", s.TTSEngine},
                       {"stt_engine", s.STTEngine},
                       {"tts_remote_custom_url", s.TTSRemoteCustomURL},
                       {"tts_remote_design_url", s.TTSRemoteDesignURL},
                       {"tts_remote_clone_url", s.TTSRemoteCloneURL},
                       {"stt_remote_url", s.STTRemoteURL},
                       {"stt_remote_model", s.STTRemoteModel},
                       {"remote_slots_per_server", s.RemoteSlotsPerServer},
                       {"remote_ca_file", s.RemoteCAFile},
                       {"remote_tts_key_set", s.RemoteTTSKeySet},
                       {"remote_stt_key_set", s.RemoteSTTKeySet},
                       {"qc_mode", s.QCMode},
                       {"qc_max_wer", s.QCMaxWer},
                       {"qc_retries", s.QCRetries}};
}

Result<SettingsData> Settings::GetSettings() {
    const auto all = TRY(settingsRepo_.GetAll());
    // A key stored with an empty value counts as unset and gets the fallback too, so clearing
    // "tts_engine" reads back as "local".
    auto get = [&](const char* key, const char* fallback = "") {
        auto it = all.find(key);
        return it == all.end() || it->second.empty() ? std::string(fallback) : it->second;
    };
    SettingsData d;
    d.WhisperModel = get("whisper_model");
    d.QwenVoiceDesignModel = get("qwen_voice_design_model");
    d.QwenVoiceCloneModel = get("qwen_voice_clone_model");
    d.QwenVoiceCustomModel = get("qwen_voice_custom_model");
    d.ModelsDownloaded = get("qwen_models_downloaded");
    d.ContinueOnCPU = get("continue_on_cpu");
    d.TTSChunkChars = get("tts_chunk_chars");
    d.TTSEngine = get(kTTSEngine, "local");
    d.STTEngine = get(kSTTEngine, "local");
    d.TTSRemoteCustomURL = get(kTTSCustomURL);
    d.TTSRemoteDesignURL = get(kTTSDesignURL);
    d.TTSRemoteCloneURL = get(kTTSCloneURL);
    d.STTRemoteURL = get(kSTTURL);
    d.STTRemoteModel = get(kSTTModel);
    d.RemoteSlotsPerServer = get(kSlotsPerServer, "2");
    d.RemoteCAFile = get(kCAFile);
    // Without a remote engine there is no key store to ask, and both flags read "false".
    d.RemoteTTSKeySet = remote_ && remote_->keys().Has(ServiceKind::tts) ? "true" : "false";
    d.RemoteSTTKeySet = remote_ && remote_->keys().Has(ServiceKind::stt) ? "true" : "false";
    d.QCMode = get("qc_mode");
    d.QCMaxWer = get("qc_max_wer", "0.2");
    d.QCRetries = get("qc_retries", "2");
    return d;
}

Status Settings::SetRemoteAPIKey(const std::string& service, const std::string& key) {
    if (!remote_) return fail("remote engines not configured");
    // An unknown service name returns its parse error before the key store is reached.
    return remote_->keys().Set(TRY(parseServiceKind(service)), key);
}

Status Settings::SetSetting(const std::string& key, const std::string& value) {
    // It names the folder's API keys in the keyring; another value would reach another folder's.
    if (key == kDataFolderID) return failf("{} is kept by the application", key);
    // All checks come before the store, so a refused value leaves the previous one in place.
    if (key == "tts_chunk_chars") TRY(speech::parseChunkChars(value));
    if (key == "script_gap_seconds") TRY(checkScriptGap(value));
    if (key == "qc_mode") TRY(speech::parseQualityMode(value));
    if (key == "qc_max_wer") TRY(speech::parseQualityMaxWer(value));
    if (key == "qc_retries") TRY(speech::parseQualityRetries(value));
    if (auto s = validateRemoteSetting(key, value); !s) return s;
    TRY(validateAPISetting(key, value));
    // Everything below runs after the store, so whatever reads the settings anew finds the new
    // value. From here on the call returns success.
    if (auto s = settingsRepo_.Set(key, value); !s) return s;
    if (onChange_) onChange_(key);
    if (remote_ && isRemoteSetting(key)) remote_->Apply();
    // Set in the first two branches; other keys return in the last one, so it is never read unset.
    ServiceKind kind;
    if (key == "whisper_model") {
        kind = ServiceKind::stt;
    } else if (key == "qwen_voice_clone_model" || key == "qwen_voice_custom_model") {
        kind = ServiceKind::tts;
    } else {
        return {};
    }
    const std::string plugin(localPlugin(kind));
    // A failed lookup only skips the restart. The setting stays stored, and the plugin's next
    // start can pick it up.
    auto row = pluginRepo_.GetByName(plugin);
    if (row && row->Installed && row->Enabled) engine_.RestartInBackground(plugin);
    return {};
}

}  // namespace orvane::service
