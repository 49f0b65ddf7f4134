/*
 * Reads manifest JSON into typed records and writes the installed record back as JSON. Text is
 * parsed into a JSON tree first, then the get overloads of Decoder call one another from the top
 * record down to single values, chosen by the type of the target field. They pass along a dotted
 * path so that an error can name the place. A missing key or a null leaves the field at its
 * default, and unknown keys are ignored, so required content has to be checked by the user of the
 * record.
 */
#include "installer/manifest.h"

#include <nlohmann/json.hpp>

#include "system/files.h"

namespace orvane::installer {
namespace {

using nlohmann::json;

// Integers and fractions share the word "number", so an error for 1.5 in an integer field reads
// "cannot unmarshal number into ... of type int".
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

// Folds only A to Z, independent of the locale; all other bytes, including those of UTF-8 letters,
// must match exactly.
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
        // The library keeps object keys sorted, so with several spellings and no exact match the
        // first in byte order wins: "PORT" before "Port". Only record keys are matched this way;
        // map keys such as plugin names keep their case.
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            if (equalFold(it.key(), key)) return &*it;
        }
        return nullptr;
    }

    // For a text in the port of plugin "a", the path grows from "plugins" to "plugins.a",
    // "plugins.a.service" and "plugins.a.service.port", giving "cannot unmarshal string into
    // plugins.a.service.port of type int".
    static Status mismatch(const json& v, std::string_view want, const std::string& where) {
        return failf("cannot unmarshal {} into {} of type {}", typeName(v), where, want);
    }

    static Status get(const json& v, std::string& out, const std::string& where) {
        // Null is accepted for every type and leaves the target untouched, so it acts like an
        // absent key.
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
        // The parser stores non-negative integers as unsigned and negative ones as signed, hence
        // two branches. The second accepts up to 9223372036854775807; one more is refused instead
        // of wrapping to a negative value. A number such as 80.0 is stored as a float and refused
        // too.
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
        // An array replaces earlier contents. A null inside it still adds a default element, so
        // ["a", null] gives "a" and an empty string. Error paths show "[]" without the index.
        out.clear();
        for (const auto& item : v) {
            T t{};
            TRY(get(item, t, where + "[]"));
            out.push_back(std::move(t));
        }
        return {};
    }
    template <class T>
    static Status get(const json& v, std::map<std::string, T>& out, const std::string& where) {
        if (v.is_null()) return {};
        if (!v.is_object()) return mismatch(v, "object", where);
        // Works for nested maps as well, since the inner get may pick this overload again. A null
        // member still creates an entry, with default values, so the name counts as present
        // afterwards.
        for (auto it = v.begin(); it != v.end(); ++it) {
            T t{};
            TRY(get(it.value(), t, where + "." + it.key()));
            out[it.key()] = std::move(t);
        }
        return {};
    }
    // Records: each listed key decoded into its field.
    template <class F>
    static Status record(const json& v, const std::string& where, F&& fields) {
        if (v.is_null()) return {};
        if (!v.is_object()) return mismatch(v, "object", where);
        // The callback receives a function that finds a key, extends the path and decodes into the
        // given field. Callers stop at the first error, so with several bad values the one listed
        // first in the code is reported, not the first in the text.
        return fields([&](std::string_view key, auto& field) -> Status {
            const json* m = member(v, key);
            if (!m) return {};
            return get(*m, field, where.empty() ? std::string(key) : where + "." + std::string(key));
        });
    }

    static Status get(const json& v, PlatformConfig& p, const std::string& where) {
        return record(v, where, [&](auto&& field) -> Status {
            TRY(field("ffmpeg_bundle", p.FFmpegBundle));
            TRY(field("rvc_bundle", p.RVCBundle));
            return field("sox_bundle", p.SoxBundle);
        });
    }
    static Status get(const json& v, PipConfig& p, const std::string& where) {
        return record(v, where, [&](auto&& field) -> Status {
            TRY(field("upgrade", p.Upgrade));
            TRY(field("version", p.Version));
            return field("flags", p.Flags);
        });
    }
    static Status get(const json& v, RequirementsConfig& r, const std::string& where) {
        return record(v, where, [&](auto&& field) -> Status {
            TRY(field("cpu", r.CPU));
            return field("gpu", r.GPU);
        });
    }
    static Status get(const json& v, ServiceConfig& c, const std::string& where) {
        return record(v, where, [&](auto&& field) -> Status {
            TRY(field("entry", c.Entry));
            return field("port", c.Port);
        });
    }
    static Status get(const json& v, PluginConfig& p, const std::string& where) {
        return record(v, where, [&](auto&& field) -> Status {
            TRY(field("python", p.Python));
            TRY(field("venv_path", p.VenvPath));
            TRY(field("requirements", p.Requirements));
            return field("service", p.Service);
        });
    }
    static Status get(const json& v, RuntimeManifest& m, const std::string& where) {
        return record(v, where, [&](auto&& field) -> Status {
            TRY(field("runtime_version", m.RuntimeVersion));
            TRY(field("ffmpeg_required", m.FFmpegRequired));
            TRY(field("platforms", m.Platforms));
            TRY(field("python_bundles", m.PythonBundles));
            TRY(field("plugins", m.Plugins));
            TRY(field("pip", m.Pip));
            TRY(field("rvc_assets_check", m.RVCAssetsCheck));
            TRY(field("base_install_steps", m.BaseInstallSteps));
            return field("plugin_install_steps", m.PluginInstallSteps);
        });
    }
    static Status get(const json& v, RuntimePlugin& p, const std::string& where) {
        return record(v, where, [&](auto&& field) -> Status {
            TRY(field("python", p.Python));
            TRY(field("entry", p.Entry));
            return field("port", p.Port);
        });
    }
    // These keys must stay the same as those in FormatInstalledManifest; a key renamed on one side
    // only would be silently lost when an earlier file is merged.
    static Status get(const json& v, InstalledManifest& m, const std::string& where) {
        return record(v, where, [&](auto&& field) -> Status {
            TRY(field("runtime_version", m.RuntimeVersion));
            TRY(field("platform", m.Platform));
            TRY(field("torch_profile", m.TorchProfile));
            TRY(field("install_root", m.InstallRoot));
            return field("plugins", m.Plugins);
        });
    }
};

// Turns the library's parse exceptions into an error result. Empty text is a parse error, but the
// text "null" is valid and gives a record of defaults. A decoding error returns no partly filled
// record.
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

// Success means readable and well typed, not complete: a missing platform or Python bundle shows
// up only in Installer::buildState.
Result<RuntimeManifest> LoadManifest(const std::string& path) {
    auto text = ReadWholeFile(path);
    if (!text) return failWrap(text.error(), "read manifest");
    auto m = ParseManifest(*text);
    if (!m) return failWrap(m.error(), "parse manifest");
    return m;
}

Result<std::string> FormatInstalledManifest(const InstalledManifest& m) {
    // The ordered variant keeps the keys in the order of insertion; the plain json type would sort
    // them.
    nlohmann::ordered_json doc;
    doc["runtime_version"] = m.RuntimeVersion;
    doc["platform"] = m.Platform;
    doc["torch_profile"] = m.TorchProfile;
    doc["install_root"] = m.InstallRoot;
    // Set explicitly so that a record without plugins is written with {} and not with the key
    // missing.
    doc["plugins"] = nlohmann::ordered_json::object();
    for (const auto& [name, p] : m.Plugins) {  // std::map: ascending byte order
        nlohmann::ordered_json entry;
        entry["python"] = p.Python;
        entry["entry"] = p.Entry;
        entry["port"] = p.Port;
        doc["plugins"][name] = std::move(entry);
    }
    // dump throws on strings that are not valid UTF-8, which an install path can contain; the
    // caller gets an error instead.
    try {
        return doc.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

}  // namespace orvane::installer
