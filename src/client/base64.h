#pragma once
// Standard Base64 (RFC 4648 alphabet, padded), as the services send audio.

#include <string>
#include <string_view>

#include "core/error.h"

namespace orvane::client {

// Line breaks (CR, LF) are skipped; any other byte outside the alphabet, a misplaced "=" or a
// length that does not end on a whole group fails with "illegal base64 data at input byte N".
Result<std::string> decodeBase64(std::string_view text);
// Padded, without line breaks.
std::string encodeBase64(std::string_view bytes);
// The same, written at the end of out.
void appendBase64(std::string& out, std::string_view bytes);

}  // namespace orvane::client
