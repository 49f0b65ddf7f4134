#pragma once
// The operations the front-end may call by name. Each takes its positional arguments as a JSON
// array and answers a JSON value or an error text. bind() adapts a plain C++ function: the
// arguments are decoded by the function's parameter types and its result is encoded by the
// value rules every record shares (declared keys through to_json, nothing -> null).

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace orvane::shell {

using json = nlohmann::json;
using Operation = std::function<Result<json>(const json& args)>;

// A list result whose owner builds it empty on purpose: it crosses as null when empty, which
// the front-end treats like an empty array.
template <class T>
struct NullableList {
    std::vector<T> items;
};
template <class T>
void to_json(json& j, const NullableList<T>& v) {
    if (v.items.empty()) {
        j = nullptr;
    } else {
        j = v.items;
    }
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsExpected : std::false_type {};
template <class T>
struct IsExpected<Result<T>> : std::true_type {};

std::string argumentName(std::size_t index);  // "argument 1"
const char* jsonTypeName(const json& v);

// Arguments nested deeper than this are refused before anything copies them: the JSON
// library copies and compares recursively, and a body of a few kilobytes can nest deep
// enough to exhaust a server thread's stack.
inline constexpr std::size_t kMaxArgumentDepth = 64;
// Whether v nests more than maxDepth arrays or objects (a scalar has depth 0). Walks with a
// stack of its own, so the depth of v does not matter.
bool nestedDeeperThan(const json& v, std::size_t maxDepth);

// Decoding of one positional argument into the parameter type.
template <class T>
Result<T> decodeArg(const json& v, std::size_t index) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, std::string>) {
        if (!v.is_string()) {
            return failf("{}: expected a text, got {}", argumentName(index), jsonTypeName(v));
        }
        return v.get<std::string>();
    } else if constexpr (std::is_same_v<U, double>) {
        if (!v.is_number()) {
            return failf("{}: expected a number, got {}", argumentName(index), jsonTypeName(v));
        }
        return v.get<double>();
    } else if constexpr (std::is_same_v<U, bool>) {
        if (!v.is_boolean()) {
            return failf("{}: expected a boolean, got {}", argumentName(index), jsonTypeName(v));
        }
        return v.get<bool>();
    } else if constexpr (std::is_integral_v<U>) {
        if (!v.is_number_integer()) {
            return failf("{}: expected an integer, got {}", argumentName(index), jsonTypeName(v));
        }
        // A value the parameter cannot hold would otherwise arrive silently wrapped around.
        bool fits =
            v.is_number_unsigned() ? std::in_range<U>(v.get<std::uint64_t>()) : std::in_range<U>(v.get<std::int64_t>());
        if (!fits) {
            return failf("{}: integer {} out of range", argumentName(index), v.dump());
        }
        return v.get<U>();
    } else if constexpr (std::is_same_v<U, std::vector<std::string>>) {
        // A list of texts may arrive as null from front-end code that never filled it.
        if (v.is_null()) {
            return U{};
        }
        if (!v.is_array()) {
            return failf("{}: expected a list of texts, got {}", argumentName(index), jsonTypeName(v));
        }
        U out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (!v[i].is_string()) {
                return failf("{}: element {} is {}, expected a text", argumentName(index), i + 1, jsonTypeName(v[i]));
            }
            out.push_back(v[i].get<std::string>());
        }
        return out;
    } else if constexpr (std::is_same_v<U, json>) {
        // The free-form settings object; null stands for no settings.
        if (v.is_null()) {
            return json::object();
        }
        if (!v.is_object()) {
            return failf("{}: expected an object, got {}", argumentName(index), jsonTypeName(v));
        }
        return v;
    } else if constexpr (IsOptional<U>::value) {
        if (v.is_null()) {
            return U{};
        }
        auto inner = decodeArg<typename U::value_type>(v, index);
        if (!inner) {
            return std::unexpected(inner.error());
        }
        return U{std::move(*inner)};
    } else {
        static_assert(sizeof(U) == 0, "no bridge decoding for this parameter type");
    }
}

template <class T>
json encodeValue(T&& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (IsOptional<U>::value) {
        if (!value) {
            return nullptr;
        }
        return encodeValue(*std::forward<T>(value));
    } else if constexpr (std::is_same_v<U, json>) {
        return std::forward<T>(value);
    } else {
        return json(std::forward<T>(value));
    }
}

// Calls fn and encodes what it returns: Result<T> and Status carry an error; T and void do not.
template <class R>
Result<json> encodeResult(std::function<R()> call) {
    if constexpr (std::is_void_v<R>) {
        call();
        return json(nullptr);
    } else if constexpr (IsExpected<R>::value) {
        R r = call();
        if (!r) {
            return std::unexpected(r.error());
        }
        if constexpr (std::is_void_v<typename R::value_type>) {
            return json(nullptr);
        } else {
            return encodeValue(std::move(*r));
        }
    } else {
        return encodeValue(call());
    }
}

template <class R, class... Args, std::size_t... I>
Result<json> invoke(const std::string& name, const std::function<R(Args...)>& fn, const json& args,
                    std::index_sequence<I...>) {
    (void)args;
    [[maybe_unused]] std::tuple<Result<std::remove_cvref_t<Args>>...> decoded{
        decodeArg<std::remove_cvref_t<Args>>(args[I], I)...};
    std::optional<Error> firstError;
    (
        [&] {
            if (!firstError && !std::get<I>(decoded)) {
                firstError = std::get<I>(decoded).error();
            }
        }(),
        ...);
    if (firstError) {
        return failf("{}: {}", name, firstError->message());
    }
    return encodeResult<R>([&]() -> R { return fn(std::move(*std::get<I>(decoded))...); });
}

Status checkArgumentCount(const json& args, std::size_t expected);

}  // namespace detail

class Bindings {
public:
    // Registers a raw operation; a second registration under the same name replaces the first.
    void add(const std::string& name, Operation op);

    // Registers fn with its arguments decoded by its parameter types.
    template <class F>
    void bind(const std::string& name, F&& fn) {
        bindFunction(name, std::function(std::forward<F>(fn)));
    }

    // Error texts: "unknown operation: NAME", "NAME: argument 2: expected a text, got number",
    // "NAME: expected 2 arguments, got 1", "NAME: argument 4: nested deeper than 64 levels".
    Result<json> call(const std::string& name, const json& args) const;
    bool has(const std::string& name) const;
    std::vector<std::string> names() const;

private:
    template <class R, class... Args>
    void bindFunction(const std::string& name, std::function<R(Args...)> fn) {
        add(name, [name, fn = std::move(fn)](const json& args) -> Result<json> {
            if (auto s = detail::checkArgumentCount(args, sizeof...(Args)); !s) {
                return failf("{}: {}", name, s.error().message());
            }
            return detail::invoke(name, fn, args, std::index_sequence_for<Args...>{});
        });
    }

    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<const Operation>> ops_;
};

}  // namespace orvane::shell
