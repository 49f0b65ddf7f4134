#pragma once
// The speech text rules live in their own layer (speech/), below the jobs and the services; the
// handlers keep using them by their short names.

#include "speech/speech_text.h"

namespace orvane::jobs::handlers {
using namespace orvane::speech;
}  // namespace orvane::jobs::handlers
