#include "service/backup_statements.h"

#include <cctype>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/text.h"

namespace orvane::service {

namespace {

using text::isSpace;
using text::trim;

class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    void blanks() {
        while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
    }
    bool atEnd() {
        blanks();
        return i_ == s_.size();
    }
    // A keyword in any case, followed by something that cannot continue a word.
    bool keyword(std::string_view k) {
        blanks();
        if (s_.size() - i_ < k.size()) return false;
        for (size_t j = 0; j < k.size(); ++j)
            if (text::lower(s_[i_ + j]) != text::lower(k[j])) return false;
        size_t end = i_ + k.size();
        if (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_')) return false;
        i_ = end;
        return true;
    }
    bool punct(char c) {
        blanks();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    std::optional<std::string> identifier() {
        blanks();
        size_t start = i_;
        if (i_ < s_.size() && (std::isalpha(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_'))
            ++i_;
        else
            return std::nullopt;
        while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
        std::string id(s_.substr(start, i_ - start));
        for (auto& c : id) c = text::lower(c);
        return id;
    }
    // NULL, 'text' or a number; the outer optional is empty when no value is there.
    std::optional<std::optional<std::string>> value() {
        blanks();
        if (keyword("null")) return std::optional<std::string>{};
        if (i_ < s_.size() && s_[i_] == '\'') return quoted();
        return number();
    }

private:
    std::optional<std::optional<std::string>> quoted() {
        std::string out;
        ++i_;
        while (i_ < s_.size()) {
            char c = s_[i_++];
            if (c != '\'') {
                out.push_back(c);
                continue;
            }
            if (i_ < s_.size() && s_[i_] == '\'') {
                out.push_back('\'');
                ++i_;
                continue;
            }
            return std::optional<std::string>(std::move(out));
        }
        return std::nullopt;  // unterminated
    }
    std::optional<std::optional<std::string>> number() {
        size_t start = i_;
        if (i_ < s_.size() && (s_[i_] == '-' || s_[i_] == '+')) ++i_;
        size_t digits = 0;
        auto run = [&] {
            while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_, ++digits;
        };
        run();
        if (i_ < s_.size() && s_[i_] == '.') ++i_, run();
        if (digits == 0) {
            i_ = start;
            return std::nullopt;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '-' || s_[i_] == '+')) ++i_;
            size_t before = digits;
            run();
            if (digits == before) {
                i_ = start;
                return std::nullopt;
            }
        }
        return std::optional<std::string>(std::string(s_.substr(start, i_ - start)));
    }

    std::string_view s_;
    size_t i_ = 0;
};

std::unexpected<Error> refuse(std::string_view reason) { return failf("statement refused: {}", reason); }

}  // namespace

std::vector<std::string> splitStatements(std::string_view sql) {
    std::vector<std::string> out;
    bool inQuote = false;
    size_t start = 0;
    auto emit = [&](size_t end) {
        auto s = trim(sql.substr(start, end - start));
        if (!s.empty()) out.emplace_back(s);
    };
    for (size_t i = 0; i < sql.size(); ++i) {
        char c = sql[i];
        // A doubled quote inside a string toggles twice, which leaves the state unchanged.
        if (c == '\'')
            inQuote = !inQuote;
        else if (c == ';' && !inQuote) {
            emit(i);
            start = i + 1;
        }
    }
    emit(sql.size());
    return out;
}

Result<InsertStatement> parseInsert(std::string_view statement) {
    InsertStatement st;
    st.text = std::string(trim(statement));
    Parser p(st.text);
    if (!p.keyword("insert") || !p.keyword("into")) return refuse("not an INSERT INTO");
    auto table = p.identifier();
    if (!table) return refuse("no table name");
    st.table = *table;
    if (!p.punct('(')) return refuse("no column list");
    do {
        auto col = p.identifier();
        if (!col) return refuse("bad column name");
        st.columns.push_back(*col);
    } while (p.punct(','));
    if (!p.punct(')')) return refuse("unterminated column list");
    if (!p.keyword("values") || !p.punct('(')) return refuse("no VALUES list");
    do {
        auto v = p.value();
        if (!v) return refuse("bad value");
        st.values.push_back(std::move(*v));
    } while (p.punct(','));
    if (!p.punct(')')) return refuse("unterminated VALUES list");
    if (!p.atEnd()) return refuse("text after the VALUES list");
    if (st.columns.size() != st.values.size()) return refuse("column and value counts differ");
    return st;
}

namespace {

// A reference from a row of one table to a row of another. Required references must be
// present; optional ones may be absent or NULL.
struct Reference {
    const char* column;
    const char* table;  // "" : the column holds the project id itself; nullptr: always NULL
    bool required;
    const char* key = "id";  // the column of the named table's rows that the value must match
};

// How a row of each importable table shows that it belongs to the project being restored: by
// the project id, or through rows of this same dump that come before it.
const std::map<std::string, std::vector<Reference>>& allReferences() {
    static const std::map<std::string, std::vector<Reference>> kRefs = {
        {"projects", {{"id", "", true}}},
        {"audio_files", {{"project_id", "", true}}},
        {"generated_audio", {{"project_id", "", true}}},
        {"storylines", {{"project_id", "", true}}},
        {"storyline_tracks", {{"storyline_id", "storylines", true}}},
        {"storyline_clips",
         {{"track_id", "storyline_tracks", true},
          {"audio_id", "audio_files", false},
          {"generated_id", "generated_audio", false}}},
        {"scripts", {{"project_id", "", true}, {"storyline_id", "storylines", false}}},
        {"script_speakers", {{"script_id", "scripts", true}, {"track_id", "storyline_tracks", false}}},
        // A line naming a job would take the take of whatever job has that id, another project's
        // too: a backup carries no jobs.
        {"script_lines",
         {{"script_id", "scripts", true},
          {"generated_id", "generated_audio", false},
          {"clip_id", "storyline_clips", false},
          {"job_id", nullptr, false},
          {"take_job_id", nullptr, false}}},
        {"books", {{"project_id", "", true}}},
        {"book_chapters",
         {{"book_id", "books", true}, {"generated_id", "generated_audio", false}, {"job_id", nullptr, false}}},
        {"lexicon_entries", {{"project_id", "", true}}},
        // A chunk's verdict hangs on the job that made a take of this backup; any other job id
        // would add verdicts to a take of another project.
        {"chunk_quality", {{"job_id", "generated_audio", true, "job_id"}}},
    };
    return kRefs;
}

const std::vector<Reference>* referencesOf(const std::string& table) {
    auto it = allReferences().find(table);
    return it == allReferences().end() ? nullptr : &it->second;
}

const std::optional<std::string>* valueOf(const InsertStatement& st, std::string_view column) {
    for (size_t i = 0; i < st.columns.size(); ++i)
        if (st.columns[i] == column) return &st.values[i];
    return nullptr;
}

// The columns of a table's rows that rows of other tables refer to.
std::set<std::string> keysInto(const std::string& table) {
    static const std::map<std::string, std::set<std::string>> kKeys = [] {
        std::map<std::string, std::set<std::string>> out;
        for (const auto& [table, refs] : allReferences())
            for (const auto& ref : refs)
                if (ref.table && *ref.table) out[ref.table].insert(ref.key);
        return out;
    }();
    auto it = kKeys.find(table);
    return it == kKeys.end() ? std::set<std::string>{} : it->second;
}

}  // namespace

Result<std::vector<InsertStatement>> acceptDump(std::string_view dump, const std::string& projectID,
                                                const ColumnSets& known) {
    std::vector<InsertStatement> out;
    // The keys of the rows accepted so far, by table and key column: what later rows may refer to.
    std::map<std::pair<std::string, std::string>, std::set<std::string>> accepted;
    int projectRows = 0;
    for (const auto& text : splitStatements(dump)) {
        auto st = TRY(parseInsert(text));
        auto table = known.find(st.table);
        const auto* refs = referencesOf(st.table);
        if (table == known.end() || !refs) return refuse(fmt::format("table {} is not part of a backup", st.table));
        std::set<std::string> seen;
        for (const auto& c : st.columns) {
            if (!table->second.contains(c)) return refuse(fmt::format("unknown column {}.{}", st.table, c));
            if (!seen.insert(c).second) return refuse(fmt::format("column {}.{} given twice", st.table, c));
        }
        for (const auto& ref : *refs) {
            const auto* v = valueOf(st, ref.column);
            if (!v || !*v) {
                if (!ref.required) continue;
                return refuse(fmt::format("a {} row without {}", st.table, ref.column));
            }
            if (!ref.table) {
                return refuse(fmt::format("a {} row with a {}", st.table, ref.column));
            } else if (*ref.table == '\0') {
                if (**v != projectID)
                    return refuse(fmt::format("a {} row that does not belong to project {}", st.table, projectID));
            } else if (!accepted[{ref.table, ref.key}].contains(**v)) {
                return refuse(fmt::format("a {} row whose {} {} names no {} row of this backup", st.table, ref.column,
                                          **v, ref.table));
            }
        }
        for (const auto& key : keysInto(st.table))
            if (const auto* v = valueOf(st, key); v && *v) accepted[{st.table, key}].insert(**v);
        if (st.table == "projects") ++projectRows;
        out.push_back(std::move(st));
    }
    if (projectRows != 1) return refuse(fmt::format("{} project rows instead of one", projectRows));
    return out;
}

std::string escape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
    }
    return out;
}

}  // namespace orvane::service
