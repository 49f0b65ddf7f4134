/*
 * Walks the dependency graph recursively, with one vector of names as the current path, and parses
 * the stored lists that supply its edges; the first error ends the walk.
 */
#include "service/dependency_order.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace orvane::service {

namespace {

Status visit(const std::string& name, const DependencyWalk& walk, std::vector<std::string>& chain) {
    if (std::find(chain.begin(), chain.end(), name) != chain.end()) {
        std::string path;
        for (const auto& n : chain) path += n + " -> ";
        return fail("dependency cycle: " + path + name);
    }
    chain.push_back(name);
    TRY(walk.check(name));
    auto deps = TRY(walk.dependencies(name));
    for (const auto& dep : deps) {
        if (auto s = visit(dep, walk, chain); !s) {
            // Each level adds its own prefix, so a cycle between A and B reads "A requires B: B
            // requires A: dependency cycle: A -> B -> A".
            return fail(Error(fmt::format("{} requires {}: {}", name, dep, s.error().message()), s.error()));
        }
    }
    // Leaving the path lets two siblings share a dependency without a false cycle; that dependency
    // is then checked and readied once per path.
    chain.pop_back();
    return walk.ready(name);
}

}  // namespace

Status readyInDependencyOrder(const std::string& name, const DependencyWalk& walk) {
    std::vector<std::string> chain;
    return visit(name, walk, chain);
}

Result<std::vector<std::string>> parseDependencyList(const std::string& name, const std::string& json) {
    // Blank text must return here, since parse throws on it.
    if (json.find_first_not_of(" \t\r\n") == std::string::npos) return std::vector<std::string>{};
    try {
        // A non-array or a non-string element throws in get and becomes the same error as bad
        // syntax.
        return nlohmann::json::parse(json).get<std::vector<std::string>>();
    } catch (const std::exception& e) {
        return failf("parse dependencies of {}: {}", name, e.what());
    }
}

}  // namespace orvane::service
