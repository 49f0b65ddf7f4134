#pragma once
// The AI plugins the runtime can install and run. Plugins are addressed by name only.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/database.h"
#include "db/nullable.h"

namespace orvane::repository {

struct PluginRow {
    std::string ID;
    std::string Name;
    std::string DisplayName;
    std::string PluginType;
    NullString Category;
    bool Installed = false;
    bool Enabled = false;
    std::string InstallStatus;
    std::string ServiceStatus;
    NullString RuntimeProfile;
    NullString PythonVersion;
    NullString VenvPath;
    NullString ServiceEntry;
    NullInt64 ServicePort;
    NullString Version;
    NullString InstallPath;
    NullString LastError;
    std::string CreatedAt;
    NullString UpdatedAt;
    NullString Dependencies;
};

// The front-end reads the rows with their field names as keys.
void to_json(nlohmann::json& j, const PluginRow& r);

class Plugin {
public:
    explicit Plugin(db::Database& db) : db_(db) {}

    // Ordered by display name; an empty result is an empty vector.
    Result<std::vector<PluginRow>> List();
    // errors::notFound() when no plugin has the name.
    Result<PluginRow> GetByName(const std::string& name);
    // The updates below change nothing for an unknown name and do not treat that as an error.
    Status SetEnabled(const std::string& name, bool enabled);
    Status UpdateInstallStatus(const std::string& name, bool installed, const std::string& installStatus,
                               const std::string& venvPath);
    Status UpdateError(const std::string& name, const std::string& errorText);
    // Not installed, "failed" and the reason, in one statement: a reader never sees the failed
    // state without its reason.
    Status MarkInstallFailed(const std::string& name, const std::string& errorText);
    // Rows left "installing" by a process that ended during the installation become "failed",
    // with a note saying so, so that the user sees the state and can install again.
    Status ResetInterruptedInstalls();
    Status UpdateRuntimeStatus(const std::string& name, const std::string& serviceStatus);

private:
    db::Database& db_;
};

}  // namespace orvane::repository
