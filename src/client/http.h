#pragma once
// The one HTTP exchange the service clients need: a request bound to a cancellation scope and a
// whole-exchange time-out, with the body handed over in pieces as it arrives.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace orvane::client::http {

// One part of a multipart form. Text fields have no file name and go out without a content type;
// file parts carry their file name and "application/octet-stream".
struct FormPart {
    std::string name;
    std::string data;
    std::optional<std::string> fileName;
};

struct Request {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<FormPart> form;  // sent as multipart/form-data when method is POST
    std::chrono::milliseconds timeout{600'000};
};

// What only some exchanges need: a raw body (JSON, say) in place of the form, extra request
// headers, an authority file for servers with certificates of their own, and the response's
// header lines.
struct Extras {
    std::optional<std::string> body;   // sent as it is when the method is POST
    std::string contentType;           // of body
    std::vector<std::string> headers;  // "Name: value"
    std::string caFile;                // PEM; empty: the system's authorities
    std::function<void(std::string_view line)> onHeader;
};

// Receives the response status and each body piece in order. An error stops the transfer and
// becomes the exchange's result.
using BodySink = std::function<Status(long status, std::string_view piece)>;

// Returns the status code once the whole body has gone through the sink. Transport failures read
// like `Post "URL": reason`; when ctx ends first the error wraps ctx's reason, so a cancellation
// stays recognisable through the chain, while a time-out does not count as one.
Result<long> exchange(const Context& ctx, const Request& req, const BodySink& sink);
Result<long> exchange(const Context& ctx, const Request& req, const BodySink& sink, const Extras& extras);

}  // namespace orvane::client::http
