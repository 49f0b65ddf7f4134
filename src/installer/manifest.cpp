#include "installer/manifest.h"

#include <nlohmann/json.hpp>

#include "system/files.h"

namespace orvane::installer {
namespace {

using nlohmann::json;

const char* typeName(const json& v) {
    switch (v.type()) {
        case json::value_t::object:
            return "object";
        case json::value_t::array:
            return "array";
        case json::value_t::string:
            return "string";
        case json::value_t::boolean:
            return "bool";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return "number";
        default:
            return "null";
    }
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Decodes one JSON value into a typed field. Errors name the path of the offending value.
class Decoder {
public:
    // The member for a fixed key: exact name first, else any letter case.
    static const json* member(const json& obj, std::string_view key) {
        if (auto it = obj.find(key); it != obj.end()) return &*it;
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            if (equalFold(it.key(), key)) return &*it;
        }
        return nullptr;
    }

    static Status mismatch(const json& v, std::string_view want, const std::string& where) {
        return failf("cannot unmarshal {} into {} of type {}", typeName(v), where, want);
    }

    static Status get(const json& v, std::string& out, const std::string& where) {
        if (v.is_null()) return {};
        if (!v.is_string()) return mismatch(v, "string", where);
        out = v.get<std::string>();
        return {};
    }
    static Status get(const json& v, bool& out, const std::string& where) {
        if (v.is_null()) return {};
        if (!v.is_boolean()) return mismatch(v, "bool", where);
        out = v.get<bool>();
        return {};
    }
    static Status get(const json& v, std::int64_t& out, const std::string& where) {
        if (v.is_null()) return {};
        if (v.is_number_integer() && !v.is_number_unsigned()) {
            out = v.get<std::int64_t>();
            return {};
        }
        if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
            out = static_cast<std::int64_t>(v.get<std::uint64_t>());
            return {};
        }
        return mismatch(v, "int", where);
    }
    template <class T>
    static Status get(const json& v, std::vector<T>& out, const std::string& where) {
        if (v.is_null()) return {};
        if (!v.is_array()) return mismatch(v, "array", where);
        out.clear();
        for (const auto& item : v) {
            T t{};
            if (auto s = get(item, t, where + "[]"); !s) return s;
            out.push_back(std::move(t));
        }
        return {};
    }
    template <class T>
    static Status get(const json& v, std::map<std::string, T>& out, const std::string& where) {
        if (v.is_null()) return {};
        if (!v.is_object()) return mismatch(v, "object", where);
        for (auto it = v.begin(); it != v.end(); ++it) {
            T t{};
            if (auto s = get(it.value(), t, where + "." + it.key()); !s) return s;
            out[it.key()] = std::move(t);
        }
        return {};
    }
    // Records: each listed key decoded into its field.
    template <class F>
    static Status record(const json& v, const std::string& where, F&& fields) {
        if (v.is_null()) return {};
        if (!v.is_object()) return mismatch(v, "object", where);
        return fields([&](std::string_view key, auto& field) -> Status {
            const json* m = member(v, key);
            if (!m) return {};
            return get(*m, field, where.empty() ? std::string(key) : where + "." + std::string(key));
        });
    }

    static Status get(const json& v, PlatformConfig& p, const std::string& where) {
        return record(v, where, [&](auto&& field) -> Status {
            if (auto s = field("ffmpeg_bundle", p.FFmpegBundle); !s) return s;
            if (auto s = field("rvc_bundle", p.RVCBundle); !s) return s;
            return field("sox_bundle", p.SoxBundle);
        });
    }
    static Status get(const json& v, PipConfig& p, const std::string& where) {
        return record(v, where, [&](auto&& field) -> Status {
            if (auto s = field("upgrade", p.Upgrade); !s) return s;
            if (auto s = field("version", p.Version); !s) return s;
            return field("flags", p.Flags);
        });
    }
    static Status get(const json& v, RequirementsConfig& r, const std::string& where) {
        return record(v, where, [&](auto&& field) -> Status {
            if (auto s = field("cpu", r.CPU); !s) return s;
            return field("gpu", r.GPU);
        });
    }
    static Status get(const json& v, ServiceConfig& c, const std::string& where) {
        return record(v, where, [&](auto&& field) -> Status {
            if (auto s = field("entry", c.Entry); !s) return s;
            return field("port", c.Port);
        });
    }
    static Status get(const json& v, PluginConfig& p, const std::string& where) {
        return record(v, where, [&](auto&& field) -> Status {
            if (auto s = field("python", p.Python); !s) return s;
            if (auto s = field("venv_path", p.VenvPath); !s) return s;
            if (auto s = field("requirements", p.Requirements); !s) return s;
            return field("service", p.Service);
        });
    }
    static Status get(const json& v, RuntimeManifest& m, const std::string& where) {
        return record(v, where, [&](auto&& field) -> Status {
            if (auto s = field("runtime_version", m.RuntimeVersion); !s) return s;
            if (auto s = field("ffmpeg_required", m.FFmpegRequired); !s) return s;
            if (auto s = field("platforms", m.Platforms); !s) return s;
            if (auto s = field("python_bundles", m.PythonBundles); !s) return s;
            if (auto s = field("plugins", m.Plugins); !s) return s;
            if (auto s = field("pip", m.Pip); !s) return s;
            if (auto s = field("rvc_assets_check", m.RVCAssetsCheck); !s) return s;
            if (auto s = field("base_install_steps", m.BaseInstallSteps); !s) return s;
            return field("plugin_install_steps", m.PluginInstallSteps);
        });
    }
    static Status get(const json& v, RuntimePlugin& p, const std::string& where) {
        return record(v, where, [&](auto&& field) -> Status {
            if (auto s = field("python", p.Python); !s) return s;
            if (auto s = field("entry", p.Entry); !s) return s;
            return field("port", p.Port);
        });
    }
    static Status get(const json& v, InstalledManifest& m, const std::string& where) {
        return record(v, where, [&](auto&& field) -> Status {
            if (auto s = field("runtime_version", m.RuntimeVersion); !s) return s;
            if (auto s = field("platform", m.Platform); !s) return s;
            if (auto s = field("torch_profile", m.TorchProfile); !s) return s;
            if (auto s = field("install_root", m.InstallRoot); !s) return s;
            return field("plugins", m.Plugins);
        });
    }
};

template <class T>
Result<T> parseDocument(const std::string& text) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        return fail(e.what());
    }
    T out{};
    TRY(Decoder::get(doc, out, ""));
    return out;
}

}  // namespace

Result<RuntimeManifest> ParseManifest(const std::string& text) { return parseDocument<RuntimeManifest>(text); }

Result<InstalledManifest> ParseInstalledManifest(const std::string& text) {
    return parseDocument<InstalledManifest>(text);
}

Result<std::string> ReadWholeFile(const std::string& path) { return files::readFile(path, kMaxManifestBytes); }

Result<RuntimeManifest> LoadManifest(const std::string& path) {
    auto text = ReadWholeFile(path);
    if (!text) return failWrap(text.error(), "read manifest");
    auto m = ParseManifest(*text);
    if (!m) return failWrap(m.error(), "parse manifest");
    return m;
}

Result<std::string> FormatInstalledManifest(const InstalledManifest& m) {
    nlohmann::ordered_json doc;
    doc["runtime_version"] = m.RuntimeVersion;
    doc["platform"] = m.Platform;
    doc["torch_profile"] = m.TorchProfile;
    doc["install_root"] = m.InstallRoot;
    doc["plugins"] = nlohmann::ordered_json::object();
    for (const auto& [name, p] : m.Plugins) {  // std::map: ascending byte order
        nlohmann::ordered_json entry;
        entry["python"] = p.Python;
        entry["entry"] = p.Entry;
        entry["port"] = p.Port;
        doc["plugins"][name] = std::move(entry);
    }
    try {
        return doc.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

}  // namespace orvane::installer
