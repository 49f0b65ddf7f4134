#pragma once
// The voices the API speaks with: the voice library's and the custom-voice model's preset
// speakers, found by id or by name (any case).

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::api {

struct VoiceInfo {
    std::string id{};
    std::string name{};
    std::string mode{};  // "clone", "design" or "custom"
    std::string language{};
    std::string speaker{};      // custom: the preset speaker
    std::string instruction{};  // custom and design
    std::string previewURL{};   // "" when there is none
    std::string samplePath{};   // the sample's file, served at previewURL
    bool preset = false;
};

// The preset speakers, as voices whose id is "preset:<name>".
std::vector<VoiceInfo> presetVoices();

// The library's voices then the presets; library names win over preset names.
class VoiceDirectory {
public:
    using ListFn = std::function<std::vector<VoiceInfo>()>;
    // library: the voice library's voices (none before it exists).
    explicit VoiceDirectory(ListFn library = {}) : library_(std::move(library)) {}
    void SetLibrary(ListFn library) { library_ = std::move(library); }

    std::vector<VoiceInfo> List() const;
    std::optional<VoiceInfo> FindByName(const std::string& name) const;
    std::optional<VoiceInfo> FindByID(const std::string& id) const;

private:
    ListFn library_;
};

}  // namespace orvane::api
