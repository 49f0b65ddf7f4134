/*
 * Turns stored text settings into the server lists, slot count and keys used for remote work.
 * validateRemoteSetting checks one value, and readRemoteConfig parses the stored values again when
 * it builds a configuration; both use parseServerList, so they agree on what a valid URL is.
 * RemoteKeyStore stands beside this: its public calls take one mutex, turn to the keyring first
 * under the data folder's id, and use a JSON file where there is no keyring or, when reading,
 * where the keyring yields no key.
 */
#include "service/remote_settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/uuid.h"
#include "service/secret_service.h"
#include "system/environment.h"
#include "system/files.h"

namespace orvane::service {

namespace {

// Must stay in lower case: parseOne compares it with a lower-cased copy of the entry.
constexpr const char* kInsecurePrefix = "insecure:";

std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// What follows an http(s) URL's scheme up to its path, query or fragment.
std::string authorityOf(const std::string& url, std::size_t schemeEnd) {
    std::string rest = url.substr(schemeEnd);
    return rest.substr(0, rest.find_first_of("/?#"));
}

// The host of an authority (which holds no user information), without brackets or port; nothing
// when there is none.
std::optional<std::string> hostOf(const std::string& authority) {
    if (authority.empty()) return std::nullopt;
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        // An IPv6 address is full of colons, so the brackets mark its end. In "[::1]:8000" the
        // closing bracket is at index 4, and the 3 characters from index 1 are "::1".
        return authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

// Checks one entry and strips it down to the base URL. The order matters: the prefix goes first
// because the scheme must start the URL, and the host is needed before plain http can be judged.
Result<ServerURL> parseOne(const std::string& entry) {
    ServerURL s;
    std::string url = entry;
    if (lower(url).starts_with(kInsecurePrefix)) {
        s.insecure = true;
        url = url.substr(std::string_view(kInsecurePrefix).size());
    }
    // The copy only serves to match the scheme without regard to case. Lower-casing keeps the
    // length, so schemeEnd found here is also valid in url, whose own case is kept.
    std::string l = lower(url);
    std::size_t schemeEnd = 0;
    bool plain = false;
    if (l.starts_with("https://")) {
        schemeEnd = 8;
    } else if (l.starts_with("http://")) {
        schemeEnd = 7;
        plain = true;
    } else {
        return failf("{:?} is not an http or https URL", entry);
    }
    // Credentials in a URL would be stored in the clear and written into every job's log; the key
    // has its own store. The refusal does not repeat them either.
    const std::string authority = authorityOf(url, schemeEnd);
    if (authority.contains('@'))
        return fail("a server URL may not hold a user name or password; store the API key with \"Save key\" instead");
    auto host = hostOf(authority);
    // An authority such as ":8000" gives an empty host rather than none, so both cases are tested.
    if (!host || host->empty()) return failf("{:?} names no host", entry);
    if (url.find_first_of(" \t\r\n\"<>\\") != std::string::npos) return failf("{:?} is not a valid URL", entry);
    if (plain && !s.insecure && !isLoopbackHost(*host))
        return failf(
            "{:?} would send text, recordings and the API key unencrypted; use https, or prefix the URL with "
            "\"insecure:\" to accept that",
            entry);
    while (url.ends_with('/')) url.pop_back();
    s.url = url;
    return s;
}

// Gives -1 for anything that is not wholly a number; -1 is outside the range 1 to 16 that both
// callers test. For "4x" stoi reads one of two characters, so the value is refused rather than
// taken as 4. Text without digits or a number too large for int throws, and also ends in -1.
int slotsValue(const std::string& v) {
    try {
        std::size_t used = 0;
        int n = std::stoi(v, &used);
        if (used == v.size()) return n;
    } catch (...) {}
    return -1;
}

struct KindNames {
    ServiceKind kind;
    std::string_view name;
    std::string_view plugin;
};
// namesOf picks entries by position, so tts must stay first and stt second.
constexpr KindNames kKindNames[] = {{ServiceKind::tts, "tts", "qwen"}, {ServiceKind::stt, "stt", "whisper"}};

const KindNames& namesOf(ServiceKind kind) { return kind == ServiceKind::tts ? kKindNames[0] : kKindNames[1]; }

bool isEngineKey(const std::string& key) { return key == kTTSEngine || key == kSTTEngine; }
bool isURLKey(const std::string& key) {
    return key == kTTSCustomURL || key == kTTSDesignURL || key == kTTSCloneURL || key == kSTTURL;
}

}  // namespace

std::string_view serviceName(ServiceKind kind) { return namesOf(kind).name; }

std::string_view localPlugin(ServiceKind kind) { return namesOf(kind).plugin; }

Result<ServiceKind> parseServiceKind(std::string_view name) {
    for (const auto& k : kKindNames)
        if (k.name == name) return k.kind;
    return failf("unknown service {:?}: \"tts\" or \"stt\"", name);
}

std::optional<ServiceKind> kindOfPlugin(std::string_view plugin) {
    for (const auto& k : kKindNames)
        if (k.plugin == plugin) return k.kind;
    return std::nullopt;
}

bool isLoopbackHost(const std::string& host) {
    std::string h = lower(host);
    if (h == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// One bad entry fails the whole list, so a caller never gets only the good part of it.
Result<std::vector<ServerURL>> parseServerList(const std::string& value) {
    std::vector<ServerURL> out;
    std::string entry;
    auto flush = [&]() -> Status {
        // Separators may follow each other, as in "a, b", where the comma ends an entry and the
        // blank after it finds nothing collected.
        if (entry.empty()) return {};
        auto s = TRY(parseOne(entry));
        entry.clear();
        // The same server named twice would get twice its slots.
        if (std::ranges::none_of(out, [&](const ServerURL& o) { return o.url == s.url; })) out.push_back(s);
        return {};
    };
    for (char c : value) {
        if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
            TRY(flush());
        } else {
            entry.push_back(c);
        }
    }
    // The last entry has no separator after it, so the loop has not flushed it yet.
    TRY(flush());
    return out;
}

bool isRemoteSetting(const std::string& key) {
    return isEngineKey(key) || isURLKey(key) || key == kSlotsPerServer || key == kCAFile || key == kSTTModel;
}

// The model name has no check of its own and passes like an unrelated key. An empty URL list and
// an empty CA path are accepted, but an empty engine value is refused.
Status validateRemoteSetting(const std::string& key, const std::string& value) {
    if (isEngineKey(key)) {
        if (value != "local" && value != "remote") return failf("{}: \"local\" or \"remote\", not {:?}", key, value);
    } else if (isURLKey(key)) {
        if (auto list = parseServerList(value); !list) return failWrap(list.error(), key);
    } else if (key == kSlotsPerServer) {
        int n = slotsValue(value);
        if (n < 1 || n > 16) return failf("{}: a whole number from 1 to 16, not {:?}", key, value);
    } else if (key == kCAFile) {
        if (!value.empty()) {
            auto pem = files::readFile(value, 16u << 20);
            if (!pem) return failWrap(pem.error(), key);
            // Only the PEM marker is looked for; the certificate itself is not parsed here.
            if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
                return failf("{}: {} holds no PEM certificate", key, value);
        }
    }
    return {};
}

// Never fails: a setting that cannot be read counts as empty text. That leaves the engine local,
// the server list empty and the slot count at its default.
RemoteConfig readRemoteConfig(repository::Settings& settings) {
    RemoteConfig c;
    auto get = [&](const char* key) {
        auto v = settings.Get(key);
        return v ? *v : std::string();
    };
    auto urls = [&](const char* key) {
        std::vector<std::string> out;
        // A value stored before it was checked (or edited by hand) sends nothing anywhere.
        if (auto list = parseServerList(get(key)))
            for (auto& s : *list) out.push_back(s.url);
        return out;
    };
    c.ttsRemote = get(kTTSEngine) == "remote";
    c.sttRemote = get(kSTTEngine) == "remote";
    c.custom = urls(kTTSCustomURL);
    c.design = urls(kTTSDesignURL);
    c.clone = urls(kTTSCloneURL);
    c.stt = urls(kSTTURL);
    c.sttModel = get(kSTTModel);
    // A missing or out-of-range count leaves the struct's default of 2 in place.
    if (int n = slotsValue(get(kSlotsPerServer)); n >= 1 && n <= 16) c.slotsPerServer = n;
    c.caFile = get(kCAFile);
    return c;
}

// --- keys

Result<std::string> dataFolderID(repository::Settings& settings) {
    auto id = settings.Get(kDataFolderID);
    if (id && !id->empty()) return *id;
    // A new id is made only when none is stored or the stored one is empty. After another read
    // error an id may still exist, and replacing it would cut the folder off from the keys the
    // keyring holds under it.
    if (!id && !id.error().is(Errc::not_found)) return failWrap(id.error(), "read the data folder's id");
    std::string made = newUUID();
    if (auto s = settings.Set(kDataFolderID, made); !s) return failWrap(s.error(), "store the data folder's id");
    return made;
}

RemoteKeyStore::RemoteKeyStore(std::string folder, repository::Settings& settings, Keyring* keyring)
    : folder_(std::move(folder)),
      path_(joinPath(folder_, "remote_keys.json")),
      settings_(settings),
      keyring_(keyring) {}

// The caller holds mu_, which guards id_. Only a successful id is remembered, so after a failure
// the next call tries again.
Result<std::string> RemoteKeyStore::identityLocked() {
    if (!id_) id_ = TRY(dataFolderID(settings_));
    return *id_;
}

// A file that does not exist means no keys, while one that is not a JSON object is an error; the
// callers rely on that difference. Entries that are not strings are dropped, and so vanish at the
// next write.
Result<std::map<std::string, std::string>> RemoteKeyStore::readFileKeys() {
    std::map<std::string, std::string> keys;
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) return keys;
    auto text = TRY(files::readFile(path_, 1u << 20));
    // With exceptions turned off, broken JSON gives a discarded value, which is not an object and
    // so fails the next test.
    auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return fail("the key file is damaged");
    for (auto& [k, v] : j.items())
        if (v.is_string()) keys[k] = v.get<std::string>();
    return keys;
}

// Without keys the file is removed rather than left as an empty object. Mode 0600 lets only the
// owner read and write it.
Status RemoteKeyStore::writeFileKeys(const std::map<std::string, std::string>& keys) {
    if (keys.empty()) {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
        return {};
    }
    return files::writeFileAtomic(path_, nlohmann::json(keys).dump(), 0600);
}

Status RemoteKeyStore::Set(ServiceKind kind, const std::string& key) {
    return SetNamed(std::string(serviceName(kind)),
                    fmt::format("Orvane remote {} API key ({})", kind == ServiceKind::tts ? "TTS" : "STT", folder_),
                    key);
}

Status RemoteKeyStore::SetNamed(const std::string& service, const std::string& label, const std::string& key) {
    // Checked before the lock and before either store is touched, so a refused key changes
    // nothing.
    if (key.find_first_of("\r\n") != std::string::npos) return fail("an API key is one line");
    std::lock_guard lk(mu_);
    // A damaged file holds nothing worth keeping; it is written afresh.
    auto keys = readFileKeys().value_or(std::map<std::string, std::string>{});
    if (keyring_) {
        // The keyring answers first: when it refuses, nothing has changed yet.
        auto id = identityLocked();
        if (!id) return failWrap(id.error(), "store the API key");
        if (key.empty()) {
            if (auto s = keyring_->clear(*id, service); !s)
                return failWrap(s.error(), "the keyring did not remove the API key");
        } else {
            if (auto s = keyring_->store(*id, service, label, key); !s)
                return failWrap(s.error(), "the keyring did not store the API key");
        }
        // The keyring holds the key now; the file must not keep an older one.
        keys.erase(service);
    } else if (key.empty()) {
        keys.erase(service);
    } else {
        keys[service] = key;
    }
    // Comes last, after the keyring has accepted the change. If this write fails, the keyring
    // already has the new state although the call reports an error.
    if (auto s = writeFileKeys(keys); !s) return failWrap(s.error(), "store the API key");
    return {};
}

std::string RemoteKeyStore::Get(ServiceKind kind) { return GetNamed(std::string(serviceName(kind))); }

std::string RemoteKeyStore::GetNamed(const std::string& service) {
    std::lock_guard lk(mu_);
    // Three things must hold before the keyring's answer is used: the id is known, the lookup
    // worked, and it found a key. Otherwise the file is read, so a key saved there while no
    // keyring was present is still found.
    if (keyring_)
        if (auto id = identityLocked())
            if (auto key = keyring_->lookup(*id, service); key && *key) return **key;
    auto keys = readFileKeys();
    // A damaged file and a missing key both read as the empty string, which Has takes as no key.
    if (!keys) return {};
    auto it = keys->find(service);
    return it == keys->end() ? std::string() : it->second;
}

}  // namespace orvane::service
