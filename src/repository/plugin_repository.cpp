/*
 * Reads plugin rows into records and updates them by name. The reads share one column list, and
 * scanPlugin picks the values out by their place in it, so the two must change together. The
 * updates stamp updated_at and end in execOnly, which keeps the error but not the number of rows
 * changed.
 */
#include "repository/plugin_repository.h"

namespace orvane::repository {
namespace {

// The order is a contract with scanPlugin, which reads by number: id is 0, dependencies 17,
// updated_at 19. A column added in the middle shifts the numbers after it. The text stops at the
// table name, so callers append their clause with a leading space.
constexpr std::string_view kColumns =
    "SELECT id, name, display_name, plugin_type, category, installed, enabled, install_status, "
    "service_status, runtime_profile, python_version, venv_path, service_entry, service_port, version, "
    "install_path, last_error, dependencies, created_at, updated_at FROM plugins";

// Reads one column into a field, keeping the first failure.
template <class T>
bool take(Result<T> r, T& into, std::optional<Error>& err) {
    // The column was already read when the argument was built; only storing it is skipped. If
    // columns 4 and 7 both fail, err keeps the failure of column 4.
    if (err) return false;
    if (!r) {
        err = r.error();
        return false;
    }
    into = std::move(*r);
    return true;
}

Result<PluginRow> scanPlugin(const db::Row& row) {
    PluginRow p;
    std::optional<Error> err;
    take(row.text(0), p.ID, err);
    take(row.text(1), p.Name, err);
    take(row.text(2), p.DisplayName, err);
    take(row.text(3), p.PluginType, err);
    take(row.nullText(4), p.Category, err);
    take(row.boolean(5), p.Installed, err);
    take(row.boolean(6), p.Enabled, err);
    take(row.text(7), p.InstallStatus, err);
    take(row.text(8), p.ServiceStatus, err);
    take(row.nullText(9), p.RuntimeProfile, err);
    take(row.nullText(10), p.PythonVersion, err);
    take(row.nullText(11), p.VenvPath, err);
    take(row.nullText(12), p.ServiceEntry, err);
    take(row.nullInt64(13), p.ServicePort, err);
    take(row.nullText(14), p.Version, err);
    take(row.nullText(15), p.InstallPath, err);
    take(row.nullText(16), p.LastError, err);
    take(row.nullText(17), p.Dependencies, err);
    take(row.text(18), p.CreatedAt, err);
    take(row.nullText(19), p.UpdatedAt, err);
    // A partly filled record is dropped here, so callers get either a complete row or the first
    // error.
    if (err) return fail(*err);
    return p;
}

// Drops the row count, which is why an update that matched no row still counts as success.
Status execOnly(Result<db::ExecResult> r) {
    TRY(std::move(r));
    return {};
}

}  // namespace

void to_json(nlohmann::json& j, const PluginRow& r) {
    j = nlohmann::json::object();
    j["ID"] = r.ID;
    j["Name"] = r.Name;
    j["DisplayName"] = r.DisplayName;
    j["PluginType"] = r.PluginType;
    j["Category"] = r.Category;
    j["Installed"] = r.Installed;
    j["Enabled"] = r.Enabled;
    j["InstallStatus"] = r.InstallStatus;
    j["ServiceStatus"] = r.ServiceStatus;
    j["RuntimeProfile"] = r.RuntimeProfile;
    j["PythonVersion"] = r.PythonVersion;
    j["VenvPath"] = r.VenvPath;
    j["ServiceEntry"] = r.ServiceEntry;
    j["ServicePort"] = r.ServicePort;
    j["Version"] = r.Version;
    j["InstallPath"] = r.InstallPath;
    j["LastError"] = r.LastError;
    j["CreatedAt"] = r.CreatedAt;
    j["UpdatedAt"] = r.UpdatedAt;
    j["Dependencies"] = r.Dependencies;
}

Result<std::vector<PluginRow>> Plugin::List() {
    auto rows = TRY(db_.query(std::string(kColumns) + " ORDER BY display_name ASC"));
    std::vector<PluginRow> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        // One unreadable row ends the whole list with its error; no partial list is returned.
        auto p = TRY(scanPlugin(row));
        out.push_back(std::move(p));
    }
    return out;
}

Result<PluginRow> Plugin::GetByName(const std::string& name) {
    auto row = TRY(db_.queryRow(std::string(kColumns) + " WHERE name = ?", {name}));
    return scanPlugin(row);
}

Status Plugin::SetEnabled(const std::string& name, bool enabled) {
    return execOnly(
        db_.exec("UPDATE plugins SET enabled = ?, updated_at = CURRENT_TIMESTAMP WHERE name = ?", {enabled, name}));
}

Status Plugin::UpdateInstallStatus(const std::string& name, bool installed, const std::string& installStatus,
                                   const std::string& venvPath) {
    // venv_path is overwritten on each call, so a caller that only changes the status must pass
    // the current path again. last_error is left as it is.
    return execOnly(
        db_.exec("UPDATE plugins SET installed = ?, install_status = ?, venv_path = ?, updated_at = CURRENT_TIMESTAMP "
                 "WHERE name = ?",
                 {installed, installStatus, venvPath, name}));
}

Status Plugin::UpdateError(const std::string& name, const std::string& errorText) {
    return execOnly(db_.exec("UPDATE plugins SET last_error = ?, updated_at = CURRENT_TIMESTAMP WHERE name = ?",
                             {errorText, name}));
}

Status Plugin::MarkInstallFailed(const std::string& name, const std::string& errorText) {
    // Clears venv_path to empty text, not NULL, along with the installed flag, so a failed row no
    // longer points at an environment.
    return execOnly(
        db_.exec("UPDATE plugins SET installed = 0, install_status = 'failed', venv_path = '', "
                 "last_error = ?, updated_at = CURRENT_TIMESTAMP WHERE name = ?",
                 {errorText, name}));
}

Status Plugin::UpdateRuntimeStatus(const std::string& name, const std::string& serviceStatus) {
    return execOnly(db_.exec("UPDATE plugins SET service_status = ?, updated_at = CURRENT_TIMESTAMP WHERE name = ?",
                             {serviceStatus, name}));
}

Status Plugin::ResetInterruptedInstalls() {
    // Selects by state and not by name, so it must run before a new installation starts: a row
    // that is rightly "installing" would be failed too. Unlike MarkInstallFailed it leaves
    // venv_path alone.
    return execOnly(db_.exec(
        "UPDATE plugins SET install_status = 'failed', installed = 0, "
        "last_error = 'Application closed while the plugin was being installed', updated_at = CURRENT_TIMESTAMP "
        "WHERE install_status = 'installing'"));
}

}  // namespace orvane::repository
