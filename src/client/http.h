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

// Receives the response status and each body piece in order. An error stops the transfer and
// becomes the exchange's result.
using BodySink = std::function<Status(long status, std::string_view piece)>;

// Returns the status code once the whole body has gone through the sink. Transport failures read
// like `Post "URL": reason`; when ctx ends first the error wraps ctx's reason, so a cancellation
// stays recognisable through the chain, while a time-out does not count as one.
Result<long> exchange(const Context& ctx, const Request& req, const BodySink& sink);

}  // namespace orvane::client::http
