/*
 * Errors form a chain through their causes: wrap puts context before the message and keeps the
 * original as cause, where is can still find its kind.
 */
#include "core/error.h"

namespace orvane {

Error::Error(std::string message, Errc kind) : message_(std::move(message)), kind_(kind) {}

Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

bool Error::is(Errc kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        if (e->kind_ == kind) return true;
    }
    return false;
}

Error wrap(Error cause, std::string_view context) {
    // The message is copied before cause is moved from; wrapping cancelled() with "read" gives
    // "read: context canceled".
    std::string text(context);
    text += ": ";
    text += cause.message();
    return Error(std::move(text), std::move(cause));
}

namespace errors {
Error notFound() { return Error("sql: no rows in result set", Errc::not_found); }
Error cancelled() { return Error("context canceled", Errc::cancelled); }
Error deadlineExceeded() { return Error("context deadline exceeded", Errc::deadline_exceeded); }
}  // namespace errors

}  // namespace orvane
