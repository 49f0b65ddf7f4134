#pragma once
// Serving one file from disk over cpp-httplib with byte ranges and conditional requests
// (RFC 9110), streamed in pieces.

#include <string>
#include <string_view>

#include <httplib.h>

namespace orvane::http {

// 404, "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", "404 page not found\n".
void writeNotFound(httplib::Response& res);

// "audio/mpeg" for .mp3, "audio/wave" for .wav, "image/jpeg", "image/png", "image/gif" and
// "image/webp" for the pictures' extensions (any case), else "application/octet-stream".
std::string contentTypeFor(std::string_view path);

// The last element of a URL path; trailing slashes and backslashes are dropped first.
std::string idFromPath(std::string_view path);

// Answers the request with the file at path. False, with res untouched, when the file cannot be
// opened or inspected or is not a regular file. The file is read in pieces while the response
// is written and closed when the response ends, also when the client goes away.
bool serveFile(const httplib::Request& req, httplib::Response& res, const std::string& path);

}  // namespace orvane::http
