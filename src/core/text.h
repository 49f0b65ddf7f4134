#pragma once
// Text helpers every layer shares. White space is the ASCII set (space, \t, \n, \r, \v, \f) and
// letters fold in ASCII only, whatever the locale: the window toolkit sets the user's locale,
// and a name, a header or a file extension must not read differently under it.

#include <string>
#include <string_view>
#include <vector>

namespace orvane::text {

constexpr bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s);

// Without white space at either end.
std::string_view trim(std::string_view s);

// The pieces between separators, empty ones included: "a,,b," gives "a", "", "b", "".
std::vector<std::string_view> split(std::string_view s, char sep);

std::string join(const std::vector<std::string_view>& parts, std::string_view sep);

}  // namespace orvane::text
