#pragma once
// The settings that send generation and transcription to remote servers, their checks, and the
// API keys, which are kept apart from the settings table: in the desktop's secret service when
// one answers, else in a file only the user can read.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "repository/settings_repository.h"
#include "service/secret_service.h"

namespace orvane::service {

// The two kinds of AI work: each is done by one local plugin or by remote servers.
enum class ServiceKind { tts, stt };
inline constexpr ServiceKind kServiceKinds[] = {ServiceKind::tts, ServiceKind::stt};
// "tts" or "stt": the name the page uses and the API keys are stored under.
std::string_view serviceName(ServiceKind kind);
// The kind a page or a store names; anything else fails with "unknown service".
Result<ServiceKind> parseServiceKind(std::string_view name);
// The local plugin that does the kind's work: "qwen" or "whisper".
std::string_view localPlugin(ServiceKind kind);
// The kind whose work a plugin does; none for a plugin of neither.
std::optional<ServiceKind> kindOfPlugin(std::string_view plugin);

inline constexpr const char* kTTSEngine = "tts_engine";
inline constexpr const char* kSTTEngine = "stt_engine";
inline constexpr const char* kTTSCustomURL = "tts_remote_custom_url";
inline constexpr const char* kTTSDesignURL = "tts_remote_design_url";
inline constexpr const char* kTTSCloneURL = "tts_remote_clone_url";
inline constexpr const char* kSTTURL = "stt_remote_url";
inline constexpr const char* kSTTModel = "stt_remote_model";
inline constexpr const char* kSlotsPerServer = "remote_slots_per_server";
inline constexpr const char* kCAFile = "remote_ca_file";
inline constexpr int kDefaultSlotsPerServer = 2;

// A server's base URL as entered. "insecure:" lets plain http reach a host beyond this machine.
struct ServerURL {
    std::string url;  // without the prefix and without a trailing slash
    bool insecure = false;
};

// One or more URLs separated by blanks or commas; an empty list is allowed.
Result<std::vector<ServerURL>> parseServerList(const std::string& value);
// True for "localhost", 127.0.0.0/8 and ::1.
bool isLoopbackHost(const std::string& host);
// Refuses a bad value of a remote setting; other keys pass.
Status validateRemoteSetting(const std::string& key, const std::string& value);
// True when the key is one of the remote settings (a change re-applies the remote layout).
bool isRemoteSetting(const std::string& key);

// The remote settings as the dispatcher reads them.
struct RemoteConfig {
    bool ttsRemote = false;
    bool sttRemote = false;
    std::vector<std::string> custom, design, clone, stt;
    std::string sttModel;
    int slotsPerServer = kDefaultSlotsPerServer;
    std::string caFile;

    bool remote(ServiceKind kind) const { return kind == ServiceKind::tts ? ttsRemote : sttRemote; }
};
RemoteConfig readRemoteConfig(repository::Settings& settings);

// The setting that names this data folder in the keyring, which every data folder of the user
// shares: a random id made on first use and kept in the folder's own database, so that a folder
// that is moved keeps its key and a second folder (--data-dir) never sees the first one's.
inline constexpr const char* kDataFolderID = "data_folder_id";
// This data folder's id, made and stored by the first call.
Result<std::string> dataFolderID(repository::Settings& settings);

// The API key of a service kind: in the keyring under the service's name and the data folder's id when
// the desktop has one, else in a file in the data folder that only the user can read.
class RemoteKeyStore {
public:
    // folder: the data root (the fallback file's place); settings: that folder's settings;
    // keyring: none keeps the keys in the file alone.
    RemoteKeyStore(std::string folder, repository::Settings& settings, Keyring* keyring = SecretService::get());
    RemoteKeyStore(const RemoteKeyStore&) = delete;
    RemoteKeyStore& operator=(const RemoteKeyStore&) = delete;

    // An empty key removes it. A keyring that refuses fails the call with its reason, and neither
    // the keyring nor the file changes: an old key left behind would be the one used next time.
    Status Set(ServiceKind kind, const std::string& key);
    std::string Get(ServiceKind kind);
    bool Has(ServiceKind kind) { return !Get(kind).empty(); }
    // The same for a key of another name (the speech API's own key is "api"); label is what the
    // keyring shows.
    Status SetNamed(const std::string& service, const std::string& label, const std::string& key);
    std::string GetNamed(const std::string& service);

private:
    Result<std::map<std::string, std::string>> readFileKeys();
    Status writeFileKeys(const std::map<std::string, std::string>& keys);
    Result<std::string> identityLocked();

    std::string folder_;
    std::string path_;
    repository::Settings& settings_;
    Keyring* keyring_;
    std::mutex mu_;
    std::optional<std::string> id_;
};

}  // namespace orvane::service
