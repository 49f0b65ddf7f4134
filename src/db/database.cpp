/*
 * Runs SQL on one SQLite connection and turns the results into typed values. A call takes the
 * Database lock, then Conn prepares the statement, binds the arguments, steps it and copies the
 * rows out before the statement is finalized. The rows of a result share one list of column names
 * and lower-cased declared types, which Row's readers consult to decide whether a stored value is
 * a time or a boolean. Failures come back as Error values, and a transaction keeps the lock from
 * BEGIN to its end.
 */
#include "db/database.h"

#include <sqlite3.h>
#include <charconv>
#include <cstdlib>

#include "core/text.h"

namespace orvane::db {

namespace {

std::string bindTimeText(const Time& t) {
    // Same instant as RFC 3339 but in the stored "date time+zone" form.
    std::string s = formatRFC3339(t);
    // The separator sits at index 10 after a four-digit year: "2025-03-01T10:20:30Z" becomes
    // "2025-03-01 10:20:30+00:00".
    s[10] = ' ';
    s.pop_back();  // "Z"
    return s + "+00:00";
}

// The cases follow the order of Value's alternatives, as do the other switches on index(), so
// reordering the variant means changing them all.
const char* typeName(const Value& v) {
    switch (v.index()) {
        case 0:
            return "NULL";
        case 1:
            return "int64";
        case 2:
            return "float64";
        case 3:
            return "string";
        default:
            return "[]uint8";
    }
}

// Owns a prepared statement, so each return path finalizes it; finalizing null does nothing.
class Stmt {
public:
    ~Stmt() { sqlite3_finalize(s_); }
    sqlite3_stmt* s_ = nullptr;
};

Status bindAll(sqlite3* h, sqlite3_stmt* st, const Args& args) {
    int expected = sqlite3_bind_parameter_count(st);
    // SQLite reads an unbound parameter as NULL, so a wrong count is refused before anything is
    // bound.
    if (static_cast<size_t>(expected) != args.size())
        return failf("sql: expected {} arguments, got {}", expected, args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        int idx = static_cast<int>(i) + 1;
        int rc = SQLITE_OK;
        const Value& v = args[i].v;
        switch (v.index()) {
            case 0:
                rc = sqlite3_bind_null(st, idx);
                break;
            case 1:
                rc = sqlite3_bind_int64(st, idx, std::get<std::int64_t>(v));
                break;
            case 2:
                rc = sqlite3_bind_double(st, idx, std::get<double>(v));
                break;
            case 3: {
                auto& s = std::get<std::string>(v);
                // SQLITE_TRANSIENT makes SQLite take its own copy, so the statement does not
                // depend on how long args lives.
                rc = sqlite3_bind_text64(st, idx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            }
            case 4: {
                auto& b = std::get<Blob>(v).bytes;
                rc = sqlite3_bind_blob64(st, idx, b.data(), b.size(), SQLITE_TRANSIENT);
                break;
            }
        }
        if (rc != SQLITE_OK) return fail(sqliteError(h, rc));
    }
    return {};
}

Result<std::unique_ptr<Stmt>> prepare(sqlite3* h, std::string_view sql, const Args& args) {
    auto st = std::make_unique<Stmt>();
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(h, sql.data(), static_cast<int>(sql.size()), &st->s_, &tail);
    if (rc != SQLITE_OK) return fail(sqliteError(h, rc));
    // Blank text or a lone comment compiles without error to no statement at all.
    if (!st->s_) return fail("sql: empty statement");
    TRY(bindAll(h, st->s_, args));
    return st;
}

Value columnValue(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER:
            return sqlite3_column_int64(st, i);
        case SQLITE_FLOAT:
            return sqlite3_column_double(st, i);
        case SQLITE_TEXT: {
            // The pointer is fetched before the length because sqlite3_column_text may convert the
            // value, and the byte count must describe the converted text.
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i)));
        }
        case SQLITE_BLOB: {
            auto p = static_cast<const char*>(sqlite3_column_blob(st, i));
            // SQLite returns null for a blob of length zero.
            return Blob{std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)))};
        }
        default:
            return std::monostate{};
    }
}

}  // namespace

Error sqliteError(sqlite3* h, int rc) {
    // The handle's message is the more detailed one but describes its latest failure, so it is
    // used only when its code matches rc.
    if (h && (sqlite3_errcode(h) == rc || sqlite3_extended_errcode(h) == rc)) return Error(sqlite3_errmsg(h));
    return Error(sqlite3_errstr(rc));
}

Arg::Arg(const Time& t) : v(bindTimeText(t)) {}
Arg::Arg(const std::optional<std::string>& s) {
    // Without a value v stays at its first alternative, which bindAll binds as NULL; the Null
    // types below work the same way.
    if (s) v = *s;
}
Arg::Arg(const NullString& s) {
    if (s.Valid) v = s.String;
}
Arg::Arg(const NullInt64& s) {
    if (s.Valid) v = s.Int64;
}
Arg::Arg(const NullFloat64& s) {
    if (s.Valid) v = s.Float64;
}
Arg::Arg(const NullTime& s) {
    if (s.Valid) v = bindTimeText(s.Time);
}

// ---- Row ----

bool Row::isTimeColumn(size_t i) const {
    const auto& t = declType(i);
    // Compares the whole declared type: "DATETIME" counts, since query lower-cases it, but
    // "datetime(6)" does not.
    return t == "datetime" || t == "date" || t == "timestamp";
}

Error Row::scanError(size_t i, std::string_view detail) const {
    return errorf("sql: Scan error on column index {}, name \"{}\": {}", i, name(i), detail);
}

Result<Time> Row::time(size_t i) const {
    const Value& v = vals_[i];
    if (isTimeColumn(i)) {
        // Text that no stored form fits reads as the zero time, not as an error.
        if (auto s = std::get_if<std::string>(&v)) return parseStoredTime(*s).value_or(Time{});
        if (auto n = std::get_if<std::int64_t>(&v)) {
            // Large magnitudes are milliseconds: 1740824430 and 1740824430000 both give
            // 2025-03-01T10:20:30Z.
            if (*n > 1'000'000'000'000LL || *n < -1'000'000'000'000LL) return Time::fromUnixMilli(*n);
            return Time::fromUnix(*n);
        }
    }
    if (isNull(i)) return fail(scanError(i, "unsupported Scan, storing driver.Value type <nil> into type *time.Time"));
    return fail(
        scanError(i, fmt::format("unsupported Scan, storing driver.Value type {} into type *time.Time", typeName(v))));
}

Result<std::string> Row::text(size_t i) const {
    const Value& v = vals_[i];
    switch (v.index()) {
        case 0:
            return fail(scanError(i, "converting NULL to string is unsupported"));
        case 1:
            // time(i) cannot fail for an integer or a text in a time column, so its result is used
            // without a test.
            if (isTimeColumn(i)) return formatRFC3339(*time(i));
            if (declType(i) == "boolean") return std::string(std::get<std::int64_t>(v) > 0 ? "true" : "false");
            return std::to_string(std::get<std::int64_t>(v));
        case 2:
            return formatNumber(std::get<double>(v));
        case 3:
            if (isTimeColumn(i)) return formatRFC3339(*time(i));
            return std::get<std::string>(v);
        default:
            return std::get<Blob>(v).bytes;
    }
}

Result<std::int64_t> Row::int64(size_t i) const {
    const Value& v = vals_[i];
    switch (v.index()) {
        case 0:
            return fail(scanError(i, "converting NULL to int64 is unsupported"));
        case 1:
            return std::get<std::int64_t>(v);
        case 2: {
            double d = std::get<double>(v);
            auto n = static_cast<std::int64_t>(d);
            // Only whole numbers pass: 3.0 survives the round trip, 3.5 comes back as 3 and fails.
            if (static_cast<double>(n) == d) return n;
            return fail(
                scanError(i, fmt::format("converting driver.Value type float64 (\"{}\") to a int64: invalid syntax",
                                         formatNumber(d))));
        }
        default: {
            std::string s = v.index() == 3 ? std::get<std::string>(v) : std::get<Blob>(v).bytes;
            std::int64_t n = 0;
            auto r = std::from_chars(s.data(), s.data() + s.size(), n);
            // The whole text must be the number, so "12a", " 12" and "" all fail.
            if (r.ec != std::errc() || r.ptr != s.data() + s.size())
                return fail(scanError(
                    i, fmt::format("converting driver.Value type string (\"{}\") to a int64: invalid syntax", s)));
            return n;
        }
    }
}

Result<double> Row::real(size_t i) const {
    const Value& v = vals_[i];
    switch (v.index()) {
        case 0:
            return fail(scanError(i, "converting NULL to float64 is unsupported"));
        case 1:
            return static_cast<double>(std::get<std::int64_t>(v));
        case 2:
            return std::get<double>(v);
        default: {
            std::string s = v.index() == 3 ? std::get<std::string>(v) : std::get<Blob>(v).bytes;
            char* end = nullptr;
            double d = std::strtod(s.c_str(), &end);
            // For an empty text end already equals the end of s, so that case needs its own test.
            if (s.empty() || end != s.c_str() + s.size())
                return fail(scanError(
                    i, fmt::format("converting driver.Value type string (\"{}\") to a float64: invalid syntax", s)));
            return d;
        }
    }
}

Result<bool> Row::boolean(size_t i) const {
    const Value& v = vals_[i];
    switch (v.index()) {
        case 0:
            return fail(scanError(i, "converting NULL to bool is unsupported"));
        case 1:
            // Only positive numbers are true, the rule text() uses for boolean columns.
            return std::get<std::int64_t>(v) > 0;
        case 2:
            return std::get<double>(v) > 0;
        default: {
            std::string s = text::lower(v.index() == 3 ? std::get<std::string>(v) : std::get<Blob>(v).bytes);
            if (s == "1" || s == "t" || s == "true") return true;
            if (s == "0" || s == "f" || s == "false") return false;
            return fail(scanError(i, fmt::format("sql/driver: couldn't convert \"{}\" into type bool", s)));
        }
    }
}

Result<NullString> Row::nullText(size_t i) const {
    // NULL is answered first because text() reports it as an error; the three readers below do the
    // same.
    if (isNull(i)) return NullString{};
    auto s = TRY(text(i));
    return NullString::of(std::move(s));
}

Result<NullInt64> Row::nullInt64(size_t i) const {
    if (isNull(i)) return NullInt64{};
    auto n = TRY(int64(i));
    return NullInt64::of(n);
}

Result<NullFloat64> Row::nullReal(size_t i) const {
    if (isNull(i)) return NullFloat64{};
    auto n = TRY(real(i));
    return NullFloat64::of(n);
}

Result<NullTime> Row::nullTime(size_t i) const {
    if (isNull(i)) return NullTime{};
    auto t = TRY(time(i));
    return NullTime::of(t);
}

// ---- Conn ----

Result<ExecResult> Conn::exec(std::string_view sql, const Args& args) {
    auto st = TRY(prepare(h_, sql, args));
    int rc;
    // Rows are skipped, but stepping to the end makes a statement that returns rows finish its
    // work.
    while ((rc = sqlite3_step(st->s_)) == SQLITE_ROW) {}
    if (rc != SQLITE_DONE) return fail(sqliteError(h_, rc));
    // Both numbers belong to the connection, so they are read before another statement can change
    // them. The change count is that of the latest INSERT, UPDATE or DELETE; other statements do
    // not reset it.
    return ExecResult{sqlite3_changes64(h_), sqlite3_last_insert_rowid(h_)};
}

Result<std::vector<Row>> Conn::query(std::string_view sql, const Args& args) {
    auto st = TRY(prepare(h_, sql, args));
    sqlite3_stmt* s = st->s_;
    int n = sqlite3_column_count(s);
    auto cols = std::make_shared<std::vector<Column>>();
    for (int i = 0; i < n; ++i) {
        // Null for an expression such as count(*); the empty type then makes Row treat the value
        // as plain.
        const char* d = sqlite3_column_decltype(s, i);
        cols->push_back({sqlite3_column_name(s, i), d ? text::lower(d) : std::string()});
    }
    std::vector<Row> rows;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        std::vector<Value> vals;
        vals.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) vals.push_back(columnValue(s, i));
        rows.emplace_back(cols, std::move(vals));
    }
    if (rc != SQLITE_DONE) return fail(sqliteError(h_, rc));
    return rows;
}

Result<Row> Conn::queryRow(std::string_view sql, const Args& args) {
    // Reads the full result and keeps the first row; further rows are no error.
    auto rows = TRY(query(sql, args));
    if (rows.empty()) return fail(errors::notFound());
    return std::move(rows.front());
}

Status Conn::execScript(std::string_view sql) {
    // sqlite3_exec needs a terminating zero, which a view does not promise. It runs the statements
    // of the text one after another, whereas prepare compiles just the first.
    std::string text(sql);
    char* msg = nullptr;
    int rc = sqlite3_exec(h_, text.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        // Copied before the buffer it comes from is freed.
        std::string m = msg ? msg : sqlite3_errstr(rc);
        sqlite3_free(msg);
        return fail(std::move(m));
    }
    return {};
}

// ---- Database ----

Result<std::unique_ptr<Database>> Database::Open(const std::string& path) {
    sqlite3* h = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails; its message must be read
        // before it is closed.
        Error e = sqliteError(h, rc);
        sqlite3_close_v2(h);
        return fail(e);
    }
    sqlite3_extended_result_codes(h, 0);
    // Waits up to 5 seconds for a lock held by another connection before reporting busy.
    sqlite3_busy_timeout(h, 5000);
    // From here db owns the handle, so the early returns below close it.
    std::unique_ptr<Database> db(new Database(h, path));
    // The first read of the file doubles as the ping, before anything could be written to it.
    if (auto s = db->conn_.execScript("PRAGMA foreign_keys = ON; SELECT count(*) FROM sqlite_master;"); !s)
        return fail(s.error());
    // A commit in the default rollback journal costs a full sync (about 20 ms on a plain disk),
    // and a job start takes several in a row; the write-ahead log with NORMAL sync keeps commits
    // durable across application crashes at a fraction of that.
    if (auto s = db->conn_.execScript("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"); !s)
        return fail(s.error());
    return db;
}

Database::~Database() { sqlite3_close_v2(h_); }

Result<ExecResult> Database::exec(std::string_view sql, const Args& args) {
    std::lock_guard lk(mu_);
    return conn_.exec(sql, args);
}

Result<std::vector<Row>> Database::query(std::string_view sql, const Args& args) {
    std::lock_guard lk(mu_);
    return conn_.query(sql, args);
}

Result<Row> Database::queryRow(std::string_view sql, const Args& args) {
    std::lock_guard lk(mu_);
    return conn_.queryRow(sql, args);
}

Status Database::execScript(std::string_view sql) {
    std::lock_guard lk(mu_);
    return conn_.execScript(sql);
}

Status Database::transaction(const std::function<Status(Conn&)>& fn) {
    // fn works on the Conn it is given, under the lock already held, so calls from other threads
    // cannot slip into the transaction.
    std::lock_guard lk(mu_);
    TRY(conn_.execScript("BEGIN"));
    Status result = fn(conn_);
    if (!result) {
        (void)conn_.execScript("ROLLBACK");
        return result;
    }
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail; the
    // rollback ends it, and the COMMIT's error is the one returned.
    if (auto s = conn_.execScript("COMMIT"); !s) {
        (void)conn_.execScript("ROLLBACK");
        return s;
    }
    return {};
}

}  // namespace orvane::db
