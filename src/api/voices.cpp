/*
 * Joins the library's voices and the preset speakers into one list and searches it by name or id.
 * Both lookups build the list afresh, so they ask the library callback each time and return a copy
 * of the first match.
 */
#include "api/voices.h"

#include "core/text.h"
// Generated from frontend/src/lib/presetSpeakers.json (cmake/preset_speakers.cmake).
#include "service/preset_speakers.h"

namespace orvane::api {

using text::isSpace;
using text::lower;
using text::trim;

std::vector<VoiceInfo> presetVoices() {
    std::vector<VoiceInfo> out;
    for (auto name : service::kPresetSpeakers)
        out.push_back({.id = "preset:" + std::string(name),
                       .name = std::string(name),
                       .mode = "custom",
                       .language = "auto",
                       .speaker = std::string(name),
                       .preset = true});
    return out;
}

std::vector<VoiceInfo> VoiceDirectory::List() const {
    std::vector<VoiceInfo> out = library_ ? library_() : std::vector<VoiceInfo>{};
    for (auto& p : presetVoices()) out.push_back(std::move(p));
    return out;
}

std::optional<VoiceInfo> VoiceDirectory::FindByName(const std::string& name) const {
    // The wanted name is trimmed and lowered, but a stored name is only lowered, so one stored
    // with outer spaces is not found.
    const std::string wanted = lower(trim(name));
    if (wanted.empty()) return std::nullopt;
    for (auto& v : List())
        if (lower(v.name) == wanted) return v;
    return std::nullopt;
}

std::optional<VoiceInfo> VoiceDirectory::FindByID(const std::string& id) const {
    for (auto& v : List())
        if (v.id == id) return v;
    return std::nullopt;
}

}  // namespace orvane::api
