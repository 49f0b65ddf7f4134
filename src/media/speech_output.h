#pragma once
// Speech in the formats the speech API answers in: MP3, Ogg Opus, AAC (ADTS), FLAC, WAV, and raw
// PCM (16-bit little-endian mono at 24 kHz). Pieces of one stream in "mp3", "opus" and "pcm" can
// be sent one after another: MP3 pieces carry no header frame or tag, so their frames join, an
// Ogg piece is a stream of its own that players chain, and raw samples simply follow.

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "media/ffmpeg.h"

namespace orvane::media {

inline constexpr int kSpeechPCMRate = 24000;

// True for the formats above.
bool isSpeechFormat(const std::string& format);

// in (any audio ffmpeg reads) as format at out, written only when complete. tempo: an atempo
// chain ("" for none); leadSilence: seconds of silence put before the speech (unstretched).
Status encodeSpeech(const Context& ctx, const Tools& tools, const std::string& in, const std::string& format,
                    const std::string& tempo, double leadSilence, const std::string& out);

}  // namespace orvane::media
