/*
 * Routes a transcription to the remote engine when one is set for speech-to-text, and otherwise to
 * the local plugin, which is made ready on demand.
 */
#include "service/quality_hearing.h"

namespace orvane::service {

namespace {
// Tries are one second apart: at most 119 pauses, so about two minutes plus the time of the calls.
constexpr int kStartTries = 120;
}

bool QualityHearing::Available(std::string& why) {
    if (remote_.IsRemote(ServiceKind::stt)) return true;
    const std::string plugin(localPlugin(ServiceKind::stt));
    auto row = plugins_.GetByName(plugin);
    if (!row || !row->Installed) {
        why = "no transcription engine is installed";
        return false;
    }
    if (!row->Enabled) {
        why = "the transcription engine is disabled";
        return false;
    }
    return true;
}

Result<std::string> QualityHearing::Transcribe(const Context& ctx, const std::string& path,
                                               const std::string& language) {
    if (remote_.IsRemote(ServiceKind::stt)) return remote_.Transcribe(ctx, path, language);
    TRY(engine_.EnsurePluginReady(ctx, std::string(localPlugin(ServiceKind::stt))));
    // A service the check has just started is not listening yet: the first chunk waits for it
    // rather than going unheard.
    for (int tries = 1;; ++tries) {
        auto text = whisper_.Transcribe(ctx, path, language);
        // Only an error whose text contains "connect" is worth another try; success, other errors,
        // an ended context and the last try return what whisper_ gave.
        if (text || tries >= kStartTries || ctx.done() || text.error().message().find("connect") == std::string::npos)
            return text;
        if (!ctx.sleepFor(std::chrono::seconds(1))) return fail(ctx.check().error());
    }
}

}  // namespace orvane::service
