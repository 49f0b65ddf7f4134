#pragma once
// Errors are values: a text, an optional wrapped cause and an optional kind that callers
// test through the whole chain.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvane {

// refused: the peer turned our credentials down; asking it again gives the same answer.
enum class Errc { none, cancelled, deadline_exceeded, not_found, refused };

class Error {
public:
    Error() = default;
    explicit Error(std::string message, Errc kind = Errc::none);
    // A full message that already contains the cause's text (the "%w" form); the cause stays
    // reachable for kind tests.
    Error(std::string message, Error cause);

    const std::string& message() const { return message_; }
    const char* what() const { return message_.c_str(); }
    Errc kind() const { return kind_; }
    const Error* cause() const { return cause_.get(); }

    // True when this error or any error it wraps has the kind.
    bool is(Errc kind) const;

private:
    std::string message_;
    Errc kind_ = Errc::none;
    std::shared_ptr<const Error> cause_;
};

// A value or an Error. [[nodiscard]] so that a failure can never be dropped by accident: a
// caller that truly does not care says so with (void) and a comment.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
    using Base = std::expected<T, Error>;

public:
    using Base::Base;
    Result() = default;
    Result(const Base& b) : Base(b) {}
    Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

namespace detail {
template <class T>
T tryValue(Result<T>&& r) {
    return std::move(*r);
}
inline void tryValue(Result<void>&&) {}
}  // namespace detail

// "context: cause"
Error wrap(Error cause, std::string_view context);

template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> failWrap(Error cause, std::string_view context) {
    return std::unexpected<Error>(wrap(std::move(cause), context));
}

// A repository's "no rows" named as the caller's missing thing ("book not found: <id>"); other
// errors pass unchanged.
template <class T, class... Args>
Result<T> orNotFound(Result<T> r, fmt::format_string<Args...> message, Args&&... args) {
    if (!r && r.error().is(Errc::not_found)) return failf(message, std::forward<Args>(args)...);
    return r;
}

namespace errors {
inline bool is(const Error& e, Errc kind) { return e.is(kind); }
Error notFound();          // "sql: no rows in result set"
Error cancelled();         // "context canceled"
Error deadlineExceeded();  // "context deadline exceeded"
}  // namespace errors

}  // namespace orvane

// TRY(expr): evaluates expr (a Result or Status); on error returns fail(error) from the enclosing
// function, which must itself return a Result or Status; otherwise yields the value (nothing for
// a Status). A GNU statement expression, which GCC and Clang (clang-cl on Windows) accept:
//     auto name = TRY(row.text(0));
//     TRY(db.exec("DELETE ..."));
#define TRY(expr)                                                                              \
    ({                                                                                         \
        auto orvane_try_result_ = (expr);                                                      \
        if (!orvane_try_result_) return ::orvane::fail(std::move(orvane_try_result_).error()); \
        ::orvane::detail::tryValue(std::move(orvane_try_result_));                             \
    })

template <>
struct fmt::formatter<orvane::Error> : fmt::formatter<std::string_view> {
    auto format(const orvane::Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
