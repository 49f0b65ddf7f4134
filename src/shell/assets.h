#pragma once
// Files of the built front-end, compiled into the executable (see cmake/frontend.cmake).

#include <string_view>
#include <vector>

namespace orvane::shell {

struct Asset {
    std::string_view path;         // "/index.html", "/assets/index-1a2b.js"
    std::string_view contentType;  // "text/html; charset=utf-8"
    std::string_view body;
};

using AssetList = std::vector<Asset>;

}  // namespace orvane::shell

namespace orvane::assets {
// Defined by the generated source of the orvane_assets target.
const orvane::shell::AssetList& frontend();
}  // namespace orvane::assets
