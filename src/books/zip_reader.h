#pragma once
// The members of a zip held in memory, read by name within size limits. Names are only compared,
// never used as paths, so a member named "../x" can do no harm; sizes are checked while inflating,
// whatever the archive's directory claims.

#include <map>
#include <string>
#include <string_view>

#include "books/manuscript.h"
#include "core/error.h"

namespace orvane::books {

class ZipReader {
public:
    // Lists the members; fails for what is not a zip, or has more members than the limit allows.
    static Result<ZipReader> open(std::string_view bytes, const Limits& limits);

    bool has(const std::string& name) const { return names_.contains(name); }
    // The member's content; fails when it is missing, larger than the member limit, or when
    // everything read so far would pass the total limit.
    Result<std::string> read(const std::string& name);

private:
    ZipReader(std::string_view bytes, const Limits& limits) : bytes_(bytes), limits_(limits) {}
    std::string_view bytes_;
    Limits limits_;
    std::map<std::string, std::size_t> names_;  // name -> index in the archive
    std::size_t total_ = 0;
};

}  // namespace orvane::books
