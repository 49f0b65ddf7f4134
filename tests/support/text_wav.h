#pragma once
// The WAV that the scripted speech stand-in answers for a "result_wav_text" step: 24 kHz mono
// 16-bit samples that are the text's bytes (padded to whole frames).

#include <string>

#include "media/wav.h"

namespace orvane::testing {

inline std::string textWav(std::string text) {
    if (text.size() % 2) text.push_back('\0');
    return media::wavBytes(media::pcmFormat(24000, 1), text);
}

}  // namespace orvane::testing
