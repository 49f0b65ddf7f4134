/*
 * Connects the speech API to the settings and voice services, then binds the front-end operations
 * for its key and settings. Setting changes flow into the API through a callback, while voice
 * listings and voice jobs flow from the API to the voice service through two hooks. The callbacks
 * capture references to the services, so they must not run after those services are gone.
 */
#include "app/app.h"
#include "service/api_settings.h"

namespace orvane {

void bindAPIOperations(App& app, shell::Bindings& b) {
    auto& api = app.services.speechAPI;
    // A change of the API's settings restarts its listener.
    app.services.settingsService.OnChange([&api](const std::string& key) { api.SettingChanged(key); });
    // The library's voices by name, and their jobs made with their own parameters.
    auto& library = app.services.voiceService;
    api.voices().SetLibrary([&library] {
        std::vector<api::VoiceInfo> out;
        auto voices = library.ListVoices();
        // A failed listing counts as an empty library, so the voice directory still offers its
        // presets.
        if (!voices) return out;
        for (const auto& v : *voices) {
            api::VoiceInfo info{.id = v.ID,
                                .name = v.Name,
                                .mode = v.Mode,
                                .language = v.Language,
                                .speaker = v.Speaker,
                                .instruction = v.Mode == service::kVoiceDesign ? v.Description : v.Instruction};
            // A voice without a sample keeps both fields empty; one with id "abc" gets
            // "/v1/audio/voices/abc/preview".
            if (v.SampleFile) {
                info.previewURL = "/v1/audio/voices/" + v.ID + "/preview";
                info.samplePath = joinPath(library.Folder(v.ID), *v.SampleFile);
            }
            out.push_back(std::move(info));
        }
        return out;
    });
    // The job id comes from the caller and travels in the options beside the API's client mark;
    // the other arguments keep their order.
    api.SetGenerateWithVoice([&library](const std::string& jobID, const std::string& projectID,
                                        const std::string& voiceID, const std::string& title, const std::string& text,
                                        const nlohmann::json& settings) {
        return library.GenerateWithVoice(projectID, voiceID, title, text, settings,
                                         {.JobID = jobID, .Client = api::kAPIClient});
    });
    b.bind("GetAPIKey", [&api] { return api.Key(); });
    b.bind("RenewAPIKey", [&api] { return api.RenewKey(); });
    // The API's settings with their defaults, and where it listens now (0: it does not).
    b.bind("GetAPISettings", [&app, &api]() -> Result<nlohmann::json> {
        auto c = service::readAPIConfig(app.stores.settingsRepo);
        // The origins and hosts come straight from the store, reading as "" when no value is
        // returned, while the other settings come from the parsed config.
        auto get = [&](const char* key) { return app.stores.settingsRepo.Get(key).value_or(""); };
        return nlohmann::json{{"api_enabled", c.enabled ? "1" : "0"},
                              {"api_port", std::to_string(c.port)},
                              {"api_bind", c.bind},
                              {"api_allowed_origins", get(service::kAPIAllowedOrigins)},
                              {"api_allowed_hosts", get(service::kAPIAllowedHosts)},
                              {"api_keep_outputs", c.keepOutputs ? "1" : "0"},
                              {"api_project", c.project},
                              {"listening_port", api.Port()}};
    });
}

}  // namespace orvane
