#pragma once
// Readies a plugin after the plugins it depends on, depth first, and refuses a cycle instead of
// recursing without end. The steps are given as functions so that the order and the messages
// can be tested without plugin rows or processes.

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace orvane::service {

struct DependencyWalk {
    // Whether the plugin may be readied at all ("plugin X disabled"); runs before its dependencies.
    std::function<Status(const std::string&)> check;
    std::function<Result<std::vector<std::string>>(const std::string&)> dependencies;
    // Readies the plugin itself; runs after every dependency is ready.
    std::function<Status(const std::string&)> ready;
};

// A dependency's failure reads "A requires B: <B's error>"; a cycle "dependency cycle: A -> B -> A".
Status readyInDependencyOrder(const std::string& name, const DependencyWalk& walk);

// A plugin row's dependency list: a JSON array of plugin names; null or blank is none.
Result<std::vector<std::string>> parseDependencyList(const std::string& name, const std::string& json);

}  // namespace orvane::service
