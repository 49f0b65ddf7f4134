#pragma once
// The one SQLite file. Access goes through a single connection serialised by a mutex; a
// transaction holds the connection for its whole length. Callers only see Database and Conn,
// so a pool can replace the single connection later.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "db/nullable.h"

struct sqlite3;

namespace orvane::db {

struct Blob {
    std::string bytes;
};

// A stored value as SQLite returns it.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// A statement argument.
struct Arg {
    Value v;
    Arg(std::nullptr_t) {}
    Arg(int x) : v(std::int64_t{x}) {}
    Arg(long x) : v(std::int64_t{x}) {}
    Arg(long long x) : v(std::int64_t{x}) {}
    Arg(unsigned x) : v(std::int64_t{x}) {}
    Arg(bool x) : v(std::int64_t{x ? 1 : 0}) {}
    Arg(double x) : v(x) {}
    Arg(const char* s) : v(std::string(s)) {}
    Arg(std::string s) : v(std::move(s)) {}
    Arg(std::string_view s) : v(std::string(s)) {}
    Arg(Blob b) : v(std::move(b)) {}
    // Times are bound as "2006-01-02 15:04:05.999999999+00:00" text, which the reading rules parse.
    Arg(const Time& t);
    Arg(const std::optional<std::string>& s);
    Arg(const NullString& s);
    Arg(const NullInt64& s);
    Arg(const NullFloat64& s);
    Arg(const NullTime& s);
};
using Args = std::vector<Arg>;

struct Column {
    std::string name;
    std::string declType;  // lower-case declared type; empty for expressions
};

// One result row. The accessors apply the reading rules: DATETIME text and integers become
// times, times read as text are RFC 3339, BOOLEAN integers are true above 0, and NULL read into
// a non-nullable field is an error.
class Row {
public:
    Row(std::shared_ptr<const std::vector<Column>> cols, std::vector<Value> vals)
        : cols_(std::move(cols)), vals_(std::move(vals)) {}

    size_t size() const { return vals_.size(); }
    const std::string& name(size_t i) const { return (*cols_)[i].name; }
    const std::string& declType(size_t i) const { return (*cols_)[i].declType; }
    const Value& raw(size_t i) const { return vals_[i]; }
    bool isNull(size_t i) const { return std::holds_alternative<std::monostate>(vals_[i]); }

    Result<std::string> text(size_t i) const;
    Result<std::int64_t> int64(size_t i) const;
    Result<double> real(size_t i) const;
    Result<bool> boolean(size_t i) const;
    Result<Time> time(size_t i) const;
    Result<NullString> nullText(size_t i) const;
    Result<NullInt64> nullInt64(size_t i) const;
    Result<NullFloat64> nullReal(size_t i) const;
    Result<NullTime> nullTime(size_t i) const;

private:
    bool isTimeColumn(size_t i) const;
    Error scanError(size_t i, std::string_view detail) const;
    std::shared_ptr<const std::vector<Column>> cols_;
    std::vector<Value> vals_;
};

struct ExecResult {
    std::int64_t rowsAffected = 0;
    std::int64_t lastInsertId = 0;
};

// Statements on a connection that the caller holds.
class Conn {
public:
    explicit Conn(sqlite3* h) : h_(h) {}
    Result<ExecResult> exec(std::string_view sql, const Args& args = {});
    Result<std::vector<Row>> query(std::string_view sql, const Args& args = {});
    // The first row, or errors::notFound() when there is none.
    Result<Row> queryRow(std::string_view sql, const Args& args = {});
    // Runs sql text that may hold several statements, without arguments.
    Status execScript(std::string_view sql);
    sqlite3* handle() const { return h_; }

private:
    sqlite3* h_;
};

class Database {
public:
    // Opens (creating when missing) the file and proves it usable: foreign keys on, 5000 ms
    // busy wait. A file that is not a database fails here and is left untouched.
    static Result<std::unique_ptr<Database>> Open(const std::string& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    Result<ExecResult> exec(std::string_view sql, const Args& args = {});
    Result<std::vector<Row>> query(std::string_view sql, const Args& args = {});
    Result<Row> queryRow(std::string_view sql, const Args& args = {});
    Status execScript(std::string_view sql);

    // BEGIN (deferred), fn, then COMMIT when fn succeeds, else ROLLBACK. The connection is held
    // throughout, so no other statement interleaves.
    Status transaction(const std::function<Status(Conn&)>& fn);
    // Exclusive use of the connection without a transaction.
    template <class F>
    auto withConn(F&& fn) {
        std::lock_guard lk(mu_);
        return fn(conn_);
    }

    const std::string& path() const { return path_; }

private:
    Database(sqlite3* h, std::string path) : h_(h), conn_(h), path_(std::move(path)) {}
    std::mutex mu_;
    sqlite3* h_;
    Conn conn_;
    std::string path_;
};

// The text of an SQLite error on this connection.
Error sqliteError(sqlite3* h, int rc);

}  // namespace orvane::db
