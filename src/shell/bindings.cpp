/*
 * Keeps a mutex-guarded table of named operations and runs them on request. A call copies the
 * operation's shared pointer under the lock and runs it after the lock is released, so a slow
 * operation holds up neither other calls nor registrations. The nesting check comes before the
 * operation sees its arguments, and unknown names, refused arguments and standard exceptions all
 * come back as error texts.
 */
#include "shell/bindings.h"

#include <vector>

#include <fmt/format.h>

namespace orvane::shell {

namespace detail {

std::string argumentName(std::size_t index) { return fmt::format("argument {}", index + 1); }

const char* jsonTypeName(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "boolean";
        case json::value_t::string:
            return "text";
        case json::value_t::array:
            return "list";
        case json::value_t::object:
            return "object";
        // All three number kinds share one word, so 1.5 passed for an integer reads "expected an
        // integer, got number".
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return "number";
        default:
            return "unsupported value";
    }
}

bool nestedDeeperThan(const json& v, std::size_t maxDepth) {
    struct Frame {
        const json* value;
        std::size_t depth;
    };
    std::vector<Frame> todo{{&v, 0}};
    while (!todo.empty()) {
        Frame f = todo.back();
        todo.pop_back();
        if (!f.value->is_structured()) {
            continue;
        }
        // A container at depth d is level d + 1. With maxDepth 1, [1] passes, but in [[1]] the
        // inner list sits at depth 1, and 1 + 1 > 1 refuses it.
        if (f.depth + 1 > maxDepth) {
            return true;
        }
        for (const auto& child : *f.value) {
            todo.push_back({&child, f.depth + 1});
        }
    }
    return false;
}

Status checkArgumentCount(const json& args, std::size_t expected) {
    if (!args.is_array()) {
        return failf("arguments must be a list, got {}", jsonTypeName(args));
    }
    if (args.size() != expected) {
        return failf("expected {} argument{}, got {}", expected, expected == 1 ? "" : "s", args.size());
    }
    return {};
}

}  // namespace detail

void Bindings::add(const std::string& name, Operation op) {
    std::lock_guard lock(mu_);
    // A call already running the replaced operation keeps it alive through its own pointer.
    ops_[name] = std::make_shared<const Operation>(std::move(op));
}

Result<json> Bindings::call(const std::string& name, const json& args) const {
    std::shared_ptr<const Operation> op;
    {
        std::lock_guard lock(mu_);
        auto it = ops_.find(name);
        if (it != ops_.end()) {
            op = it->second;
        }
    }
    if (!op) {
        return failf("unknown operation: {}", name);
    }
    if (args.is_array()) {
        // Arguments are checked one by one so that the error can name the one at fault.
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (detail::nestedDeeperThan(args[i], detail::kMaxArgumentDepth)) {
                return failf("{}: {}: nested deeper than {} levels", name, detail::argumentName(i),
                             detail::kMaxArgumentDepth);
            }
        }
    } else if (detail::nestedDeeperThan(args, detail::kMaxArgumentDepth + 1)) {
        // The limit is one higher here because the outer container counts as a level itself.
        return failf("{}: the arguments are nested deeper than {} levels", name, detail::kMaxArgumentDepth);
    }
    try {
        return (*op)(args);
    } catch (const std::exception& e) {
        // Library exceptions (a JSON encoding fault, say) stop here instead of killing a
        // server thread.
        return failf("{}: {}", name, e.what());
    }
}

bool Bindings::has(const std::string& name) const {
    std::lock_guard lock(mu_);
    return ops_.contains(name);
}

std::vector<std::string> Bindings::names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, v] : ops_) {
        out.push_back(k);
    }
    return out;
}

}  // namespace orvane::shell
