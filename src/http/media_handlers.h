#pragma once
// The media routes: "/audio/<id>" streams a dataset recording, "/generated/<id>" a generated
// file. Every failure before streaming starts is the same 404 answer.

#include <httplib.h>

#include "repository/audio_repository.h"
#include "repository/generated_audio_repository.h"

namespace orvane::http {

void serveAudio(const httplib::Request& req, httplib::Response& res, repository::AudioRepository& repo);
void serveGenerated(const httplib::Request& req, httplib::Response& res, repository::GeneratedAudio& repo);

class AudioHandler {
public:
    explicit AudioHandler(repository::AudioRepository& repo) : repo_(repo) {}
    void ServeHTTP(const httplib::Request& req, httplib::Response& res) const { serveAudio(req, res, repo_); }

private:
    repository::AudioRepository& repo_;
};

class GeneratedAudioHandler {
public:
    explicit GeneratedAudioHandler(repository::GeneratedAudio& repo) : repo_(repo) {}
    void ServeHTTP(const httplib::Request& req, httplib::Response& res) const { serveGenerated(req, res, repo_); }

private:
    repository::GeneratedAudio& repo_;
};

// The media request hook: answers paths starting with "/audio/" or "/generated/" (plain,
// case-sensitive prefixes, any method) and returns true; returns false for everything else,
// which belongs to the front-end assets.
bool routeMedia(const httplib::Request& req, httplib::Response& res, const AudioHandler& audio,
                const GeneratedAudioHandler& generated);

}  // namespace orvane::http
