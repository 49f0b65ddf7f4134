#pragma once
// Small helpers shared by the test suites.

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/events.h"

// ASSERT_OK(r) / EXPECT_OK(r): r (a Result or Status) holds a value; on failure the message shows
// the expression and the error's text.
// ASSERT_ERROR(r, text) / EXPECT_ERROR(r, text): r failed and its error text contains text (a
// substring match; pass the whole message to pin it exactly).
#define ASSERT_OK(r) ASSERT_PRED_FORMAT1(::orvane::testing::resultIsOk, r)
#define EXPECT_OK(r) EXPECT_PRED_FORMAT1(::orvane::testing::resultIsOk, r)
#define ASSERT_ERROR(r, text) ASSERT_PRED_FORMAT2(::orvane::testing::resultFailsWith, r, text)
#define EXPECT_ERROR(r, text) EXPECT_PRED_FORMAT2(::orvane::testing::resultFailsWith, r, text)

namespace orvane::testing {

template <class T>
::testing::AssertionResult resultIsOk(const char* expr, const Result<T>& r) {
    if (r) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << expr << " failed: " << r.error().message();
}

template <class T>
::testing::AssertionResult resultFailsWith(const char* expr, const char*, const Result<T>& r, std::string_view text) {
    if (r)
        return ::testing::AssertionFailure() << expr << " succeeded; expected an error containing \"" << text << "\"";
    if (r.error().message().find(text) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << expr << " failed with \"" << r.error().message()
                                         << "\"; expected it to contain \"" << text << "\"";
}

// A fresh folder under the system temp folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets an environment variable for the lifetime of the object and restores the old value.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const char* value);  // nullptr unsets
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

// An event emitter that keeps everything emitted, in order.
class RecordingEmitter : public EventEmitter {
public:
    void Emit(const std::string& channel, const nlohmann::json& payload) override;
    std::vector<std::pair<std::string, nlohmann::json>> events() const;
    void clear();

private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace orvane::testing
