#include "http/media_handlers.h"

#include "http/file_server.h"

namespace orvane::http {

void serveAudio(const httplib::Request& req, httplib::Response& res, repository::AudioRepository& repo) {
    auto row = repo.GetByID(idFromPath(req.path));
    if (!row || !serveFile(req, res, row->Path)) writeNotFound(res);
}

void serveGenerated(const httplib::Request& req, httplib::Response& res, repository::GeneratedAudio& repo) {
    auto row = repo.GetByID(idFromPath(req.path));
    if (!row || !serveFile(req, res, row->OutputPath)) writeNotFound(res);
}

bool routeMedia(const httplib::Request& req, httplib::Response& res, const AudioHandler& audio,
                const GeneratedAudioHandler& generated) {
    if (req.path.starts_with("/audio/")) {
        audio.ServeHTTP(req, res);
        return true;
    }
    if (req.path.starts_with("/generated/")) {
        generated.ServeHTTP(req, res);
        return true;
    }
    return false;
}

}  // namespace orvane::http
