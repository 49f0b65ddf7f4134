#pragma once
// The ear of the quality check: the transcription engine the settings choose, the remote servers
// or the local service (started when it is installed and not yet running).

#include <string>

#include "client/whisper_client.h"
#include "jobs/engine.h"
#include "jobs/transcriber.h"
#include "repository/plugin_repository.h"
#include "service/remote_engine.h"

namespace orvane::service {

class QualityHearing final : public jobs::Transcriber {
public:
    QualityHearing(repository::Plugin& plugins, jobs::PluginReadiness& engine, const client::WhisperClient& whisper,
                   RemoteEngine& remote)
        : plugins_(plugins), engine_(engine), whisper_(whisper), remote_(remote) {}

    bool Available(std::string& why) override;
    Result<std::string> Transcribe(const Context& ctx, const std::string& path, const std::string& language) override;

private:
    repository::Plugin& plugins_;
    jobs::PluginReadiness& engine_;
    const client::WhisperClient& whisper_;
    RemoteEngine& remote_;
};

}  // namespace orvane::service
