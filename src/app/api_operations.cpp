#include "app/app.h"
#include "service/api_settings.h"

namespace orvane {

void bindAPIOperations(App& app, shell::Bindings& b) {
    auto& api = app.services.speechAPI;
    // A change of the API's settings restarts its listener.
    app.services.settingsService.OnChange([&api](const std::string& key) { api.SettingChanged(key); });
    b.bind("GetAPIKey", [&api] { return api.Key(); });
    b.bind("RenewAPIKey", [&api] { return api.RenewKey(); });
    // The API's settings with their defaults, and where it listens now (0: it does not).
    b.bind("GetAPISettings", [&app, &api]() -> Result<nlohmann::json> {
        auto c = service::readAPIConfig(app.stores.settingsRepo);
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
