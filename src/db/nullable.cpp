/*
 * Converts times and the nullable structs to and from JSON through the overloads nlohmann picks by
 * argument type. NullTime's inner value goes through the Time pair, so it travels as RFC 3339
 * text.
 */
#include "db/nullable.h"

namespace orvane {

void to_json(nlohmann::json& j, const Time& t) { j = formatRFC3339(t); }

void from_json(const nlohmann::json& j, Time& t) {
    // A non-string value throws inside get, so t is assigned only after a successful parse.
    auto parsed = parseRFC3339(j.get<std::string>());
    if (!parsed) throw nlohmann::json::other_error::create(501, "invalid RFC 3339 time", &j);
    t = *parsed;
}

void to_json(nlohmann::json& j, const NullString& v) { j = {{"String", v.String}, {"Valid", v.Valid}}; }
void from_json(const nlohmann::json& j, NullString& v) {
    // A missing key takes its default, so {} reads as null, but a present key of the wrong type
    // throws.
    v.String = j.value("String", std::string());
    v.Valid = j.value("Valid", false);
}
void to_json(nlohmann::json& j, const NullInt64& v) { j = {{"Int64", v.Int64}, {"Valid", v.Valid}}; }
void from_json(const nlohmann::json& j, NullInt64& v) {
    v.Int64 = j.value("Int64", std::int64_t{0});
    v.Valid = j.value("Valid", false);
}
void to_json(nlohmann::json& j, const NullFloat64& v) { j = {{"Float64", v.Float64}, {"Valid", v.Valid}}; }
void from_json(const nlohmann::json& j, NullFloat64& v) {
    v.Float64 = j.value("Float64", 0.0);
    v.Valid = j.value("Valid", false);
}
void to_json(nlohmann::json& j, const NullTime& v) { j = {{"Time", v.Time}, {"Valid", v.Valid}}; }
void from_json(const nlohmann::json& j, NullTime& v) {
    // A present Time must parse even when Valid is false.
    v.Time = j.contains("Time") ? j.at("Time").get<Time>() : Time{};
    v.Valid = j.value("Valid", false);
}

}  // namespace orvane
