/*
 * Turns a media request path into a file on disk and has serveFile stream it. routeMedia picks a
 * handler by path prefix, and the handler passes its repository to a serve function, which looks
 * up the row for the id and takes the file's location from it. Voice paths have several parts, so
 * voiceFile checks them before joining a path below the voices root. A missing row, a rejected
 * path and a false from serveFile all end in writeNotFound.
 */
#include "http/media_handlers.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "core/text.h"
#include "http/file_server.h"

namespace orvane::http {

void serveAudio(const httplib::Request& req, httplib::Response& res, repository::AudioRepository& repo) {
    // Only the last path element counts, so "/audio/x/7" and "/audio/7/" both look up "7".
    auto row = repo.GetByID(idFromPath(req.path));
    if (!row || !serveFile(req, res, row->Path)) writeNotFound(res);
}

void serveGenerated(const httplib::Request& req, httplib::Response& res, repository::GeneratedAudio& repo) {
    auto row = repo.GetByID(idFromPath(req.path));
    if (!row || !serveFile(req, res, row->OutputPath)) writeNotFound(res);
}

namespace {

// A voice id as this application makes them, so that it always names one folder below the root.
bool plainID(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::ranges::all_of(id, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// A file name the voice's row holds: never a path.
bool plainFile(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The file of "/voices/<id>/sample" or "/voices/<id>/reference/<n>", or nothing.
std::optional<std::string> voiceFile(std::string_view path, repository::VoiceRepository& repo,
                                     const std::string& voicesRoot) {
    // The path must begin with "/voices/", which routeMedia checks; substr throws on a path
    // shorter than that prefix.
    auto parts = text::split(path.substr(std::string_view("/voices/").size()), '/');
    if (parts.size() < 2 || parts.size() > 3 || !plainID(parts[0])) return std::nullopt;
    auto voice = repo.GetByID(std::string(parts[0]));
    if (!voice) return std::nullopt;
    std::string file;
    if (parts.size() == 2 && parts[1] == "sample" && voice->SampleFile) {
        file = *voice->SampleFile;
    } else if (parts.size() == 3 && parts[1] == "reference") {
        std::size_t n = 0;
        auto [end, ec] = std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), n);
        // from_chars stops at the first non-digit, so the end test turns away "1x"; an empty or
        // overflowing number sets ec. With two references, 0 and 1 pass and 2 does not.
        if (ec != std::errc() || end != parts[2].data() + parts[2].size() || n >= voice->References.size())
            return std::nullopt;
        file = voice->References[n].File;
    } else {
        return std::nullopt;
    }
    // The name becomes part of a path, so even one read from the row is checked.
    if (!plainFile(file)) return std::nullopt;
    return voicesRoot + "/" + voice->ID + "/" + file;
}

}  // namespace

void serveVoice(const httplib::Request& req, httplib::Response& res, repository::VoiceRepository& repo,
                const std::string& voicesRoot) {
    auto file = voiceFile(req.path, repo, voicesRoot);
    if (!file || !serveFile(req, res, *file)) writeNotFound(res);
}

bool routeMedia(const httplib::Request& req, httplib::Response& res, const AudioHandler& audio,
                const GeneratedAudioHandler& generated, const VoiceMediaHandler* voices) {
    if (req.path.starts_with("/audio/")) {
        audio.ServeHTTP(req, res);
        return true;
    }
    if (req.path.starts_with("/generated/")) {
        generated.ServeHTTP(req, res);
        return true;
    }
    // Without a voice handler these paths return false like other unmatched ones.
    if (voices && req.path.starts_with("/voices/")) {
        voices->ServeHTTP(req, res);
        return true;
    }
    return false;
}

}  // namespace orvane::http
