/*
 * Pairs a plain value with a Valid flag and declares the matching JSON conversions. The
 * conversions share the structs' namespace because nlohmann finds them by argument-dependent
 * lookup. A default-constructed struct is the null state, and nothing here checks the flag when
 * the value is read, so callers must test Valid first.
 */
#pragma once
// Values that may be absent, in the JSON forms the front-end reads:
// {"String": "...", "Valid": true}, {"Int64": 5, "Valid": true}, {"Time": "...", "Valid": true}.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/time.h"

namespace orvane {

void to_json(nlohmann::json& j, const Time& t);
void from_json(const nlohmann::json& j, Time& t);

struct NullString {
    std::string String;
    bool Valid = false;
    static NullString of(std::string s) { return {std::move(s), true}; }
    // An empty string is still a value: "" gives {"", true}, while nullopt gives {"", false}.
    static NullString fromOptional(const std::optional<std::string>& s) { return s ? of(*s) : NullString{}; }
    // Compares the value too, so two null strings holding different leftover text are unequal.
    bool operator==(const NullString&) const = default;
};

struct NullInt64 {
    std::int64_t Int64 = 0;
    bool Valid = false;
    static NullInt64 of(std::int64_t v) { return {v, true}; }
    bool operator==(const NullInt64&) const = default;
};

struct NullFloat64 {
    double Float64 = 0;
    bool Valid = false;
    static NullFloat64 of(double v) { return {v, true}; }
    bool operator==(const NullFloat64&) const = default;
};

// The member Time hides the type's name inside the struct, hence the qualified type.
struct NullTime {
    ::orvane::Time Time;
    bool Valid = false;
    static NullTime of(orvane::Time t) { return {t, true}; }
    bool operator==(const NullTime&) const = default;
};

void to_json(nlohmann::json& j, const NullString& v);
void from_json(const nlohmann::json& j, NullString& v);
void to_json(nlohmann::json& j, const NullInt64& v);
void from_json(const nlohmann::json& j, NullInt64& v);
void to_json(nlohmann::json& j, const NullFloat64& v);
void from_json(const nlohmann::json& j, NullFloat64& v);
void to_json(nlohmann::json& j, const NullTime& v);
void from_json(const nlohmann::json& j, NullTime& v);

}  // namespace orvane
