#pragma once
// The media routes: "/audio/<id>" streams a dataset recording, "/generated/<id>" a generated
// file, "/voices/<id>/sample" a voice's sample take and "/voices/<id>/reference/<n>" its
// reference n (counted from 0). Every failure before streaming starts is the same 404 answer.

#include <httplib.h>

#include "repository/audio_repository.h"
#include "repository/generated_audio_repository.h"
#include "repository/voice_repository.h"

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

// voicesRoot holds one folder per voice; only files the voice's row names, inside its folder,
// are ever served.
void serveVoice(const httplib::Request& req, httplib::Response& res, repository::VoiceRepository& repo,
                const std::string& voicesRoot);

class VoiceMediaHandler {
public:
    VoiceMediaHandler(repository::VoiceRepository& repo, std::string voicesRoot)
        : repo_(repo), voicesRoot_(std::move(voicesRoot)) {}
    void ServeHTTP(const httplib::Request& req, httplib::Response& res) const {
        serveVoice(req, res, repo_, voicesRoot_);
    }

private:
    repository::VoiceRepository& repo_;
    std::string voicesRoot_;
};

// The media request hook: answers paths starting with "/audio/" or "/generated/" (plain,
// case-sensitive prefixes, any method), and "/voices/" when voices is given, and returns true;
// returns false for everything else, which belongs to the front-end assets.
bool routeMedia(const httplib::Request& req, httplib::Response& res, const AudioHandler& audio,
                const GeneratedAudioHandler& generated, const VoiceMediaHandler* voices = nullptr);

}  // namespace orvane::http
