/*
 * Runs the terminal commands (speak, transcribe, voices, book and mcp) as clients of the HTTP API
 * on the loopback address. runCommand parses the arguments, opens a Connection and passes it to
 * the command's function, whose failed Status becomes a line on standard error and exit code 1.
 * Connection::open uses the instance that already serves the data folder or starts one, and an
 * instance started here ends with the Connection. Results go to standard output or to the place -o
 * names, while progress bars and warnings go to standard error, so the output can be piped. For
 * book, the arguments and the manuscript are checked before any instance is involved.
 */
#include "api/cli.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/speech_api.h"
#include "books/manuscript.h"
#include "client/http.h"
#include "core/text.h"
#include "db/database.h"
#include "osexec/osexec.h"
#include "repository/settings_repository.h"
#include "service/remote_settings.h"
#include "system/environment.h"
#include "system/files.h"
#include "system/instance_lock.h"

namespace orvane::api {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Printed on standard output when help is asked for and on standard error after a wrong use. A new
// option also has to enter the list of valued options in runCommand, or parseArgs refuses it.
constexpr const char* kCommandUsage =
    "usage: orvane speak [--voice NAME] [--format mp3|opus|aac|flac|wav|pcm] [-o FILE] [TEXT | -]\n"
    "       orvane transcribe FILE [--language en]\n"
    "       orvane voices\n"
    "       orvane book FILE --voice NAME -o BOOK.m4b [--preset none|acx|podcast]\n"
    "       orvane book FILE --voice NAME -o FOLDER [--format mp3|flac|wav] [--preset none|acx|podcast]\n"
    "       orvane mcp        (MCP over standard input and output)\n"
    "  each takes --data-dir PATH like orvane itself; text comes from standard input when TEXT is\n"
    "  absent or '-', audio goes to standard output without -o; a book (.epub, .txt, .md, .html,\n"
    "  .docx, .odt) is rendered in the API's project and exported as one M4B with its chapters or\n"
    "  as one file per chapter in FOLDER\n";

// The running instance's API, or one started for this command.
class Connection {
public:
    static Result<std::unique_ptr<Connection>> open(const std::string& dataDir, const std::string& self);
    ~Connection();

    // The path follows the port directly, so it has to begin with a slash.
    std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
    std::vector<std::string> headers() const { return {"Authorization: Bearer " + key_}; }
    // GET or POST (JSON body) and the whole answer.
    Result<std::pair<long, std::string>> call(const std::string& method, const std::string& path,
                                              const std::string& body = "") const;

private:
    int port_ = 0;
    std::string key_;
    // Set only while this command owns the instance; null when a running one was found. The
    // destructor goes by it.
    std::unique_ptr<osexec::Child> started_;
};

struct APIState {
    int port = 0;
    long pid = 0;
};

// Reads the port and process id a serving instance leaves in its data folder. A missing file,
// unreadable JSON, a wrong type or a process that is gone all give nullopt, which open takes as
// "nobody serves".
std::optional<APIState> readState(const std::string& dataRoot) {
    auto text = files::readFile(joinPath(dataRoot, kAPIStateFile), 4096);
    if (!text) return std::nullopt;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    // On this non-const object a missing key reads as null, which fails the integer test like any
    // other wrong type.
    if (!j.is_object() || !j["port"].is_number_integer() || !j["pid"].is_number_integer()) return std::nullopt;
    APIState s{j["port"].get<int>(), j["pid"].get<long>()};
    // Signal 0 delivers nothing and just tells whether the process can be signalled. Ids of zero
    // and below are ruled out first, because kill takes them as process groups.
    if (s.pid <= 0 || ::kill(static_cast<pid_t>(s.pid), 0) != 0) return std::nullopt;
    return s;
}

// The key as the instance keeps it: the keyring names it by the folder's id, kept in its database.
Result<std::string> readKey(const std::string& dataRoot) {
    auto db = TRY(db::Database::Open(joinPath(dataRoot, "voice_cloner.db")));
    repository::Settings settings(*db);
    service::RemoteKeyStore store(dataRoot, settings);
    std::string key = store.GetNamed("api");
    // An empty text stands for a key that is not stored, so it becomes an error here instead of an
    // empty Bearer header later.
    if (key.empty()) return fail("no API key is stored yet");
    return key;
}

// Settles the port first and the key second. Every early return destroys c, and with it ends an
// instance that was already started here.
Result<std::unique_ptr<Connection>> Connection::open(const std::string& dataDir, const std::string& self) {
    auto env = TRY(Environment::Resolve(dataDir));
    auto c = std::make_unique<Connection>();
    auto state = readState(env.DataRoot);
    if (!state) {
        InstanceLock::Holder holder;
        // Taking the lock tells two cases apart: if it is held, an instance runs without serving
        // and the user has to act; if it is free, this command may start one.
        auto lock = InstanceLock::acquire(env.DataRoot, &holder);
        if (!lock)
            return failf("Orvane is running (pid {}) but does not serve its API: turn the API on in Settings",
                         holder.pid);
        // Nobody runs: one is started without a window, serving on a free loopback port.
        {
            // Released at once: the instance started below takes it.
            auto released = std::move(*lock);
        }
        osexec::Command cmd;
        cmd.program = self;
        // The resolved folder is passed on, not the argument as typed, so that the child uses the
        // same folder whose state file is polled below.
        cmd.args = {"--serve-api", "--data-dir", env.DataRoot};
        // The child must not write to this command's standard output, which may be carrying audio
        // or MCP messages.
        cmd.out = osexec::Stdio::null;
        cmd.err = std::getenv("ORVANE_CLI_VERBOSE") ? osexec::Stdio::inherit : osexec::Stdio::null;
        c->started_ = TRY(osexec::start(cmd));
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        for (;;) {
            // The process id has to be the child's, so a state file left by some other process is
            // not mistaken for its answer.
            if (auto s = readState(env.DataRoot); s && s->pid == c->started_->pid()) {
                state = s;
                break;
            }
            if (c->started_->tryWait()) {
                // Another command started one at the same moment; that one serves.
                c->started_.reset();
                // The child has ended and started_ is already empty, so the destructor will leave
                // the other command's instance running. Any live state is accepted here, whatever
                // its process id.
                if ((state = readState(env.DataRoot))) break;
                return fail("Orvane ended before it served its API");
            }
            // The child is looked at every 50 ms for up to 120 seconds. Giving up destroys c,
            // which stops the child as well.
            if (std::chrono::steady_clock::now() > deadline) return fail("Orvane did not serve its API in time");
            std::this_thread::sleep_for(50ms);
        }
    }
    c->port_ = state->port;
    c->key_ = TRY(readKey(env.DataRoot));
    return c;
}

Connection::~Connection() {
    // An instance that was merely found is left alone. One started here is told to stop and then
    // waited for, so the command does not return while it is still shutting down.
    if (!started_) return;
    // Ends as a quit does: its jobs stop and its services with it.
    ::kill(started_->pid(), SIGTERM);
    (void)started_->wait();
}

// Fails only when the exchange itself fails. Any HTTP status, 404 or 500 included, comes back as a
// value beside the body, so callers have to look at it.
Result<std::pair<long, std::string>> Connection::call(const std::string& method, const std::string& path,
                                                      const std::string& body) const {
    std::string out;
    client::http::Request req{.method = method, .url = url(path), .form = {}, .timeout = 24h};
    client::http::Extras extras;
    extras.headers = headers();
    // For other methods a body passed in is ignored.
    if (method == "POST") {
        extras.body = body;
        extras.contentType = "application/json";
    }
    long status = TRY(client::http::exchange(
        Context::background(), req,
        [&out](long, std::string_view piece) -> Status {
            out.append(piece);
            return {};
        },
        extras));
    return std::make_pair(status, out);
}

// The API's error message from an answer that is not a success.
std::string errorText(long status, const std::string& body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    // Each test guards the next lookup. An answer that is not JSON, or has another shape, falls
    // through to a text with the bare status.
    if (j.is_object() && j.contains("error") && j["error"].is_object() && j["error"]["message"].is_string())
        return j["error"]["message"].get<std::string>();
    return fmt::format("the API answered {}", status);
}

// A form posted to the API, its whole answer kept; an answer that is not a success is the API's
// error message.
Result<std::string> postForm(const Connection& c, const std::string& path, std::vector<client::http::FormPart> form) {
    client::http::Request req{.method = "POST", .url = c.url(path), .form = std::move(form), .timeout = 24h};
    client::http::Extras extras;
    extras.headers = c.headers();
    std::string body;
    auto r = client::http::exchange(
        Context::background(), req,
        [&body](long, std::string_view piece) -> Status {
            body.append(piece);
            return {};
        },
        extras);
    if (!r) return fail(r.error().message());
    // The body was gathered whatever the status, so that the API's own message can be taken from
    // it here.
    if (*r != 200) return fail(errorText(*r, body));
    return body;
}

// A bar on standard error while it is a terminal; nothing otherwise.
class ProgressBar {
public:
    ProgressBar() : tty_(::isatty(STDERR_FILENO) == 1) {}
    ~ProgressBar() { finish(); }
    void show(int percent, const std::string& what) {
        if (!tty_) return;
        percent = std::clamp(percent, 0, 100);
        // The bar has 30 cells: 50 percent fills 50 * 30 / 100 = 15 of them. The clamp above keeps
        // both string lengths from going negative.
        const int width = 30, filled = percent * width / 100;
        // The carriage return redraws the same line, and the text is padded and cut to 40 bytes so
        // that a shorter one covers what a longer one left behind.
        std::fprintf(stderr, "\r[%s%s] %3d%% %-40.40s", std::string(filled, '#').c_str(),
                     std::string(width - filled, '.').c_str(), percent, what.c_str());
        std::fflush(stderr);
        shown_ = true;
    }
    // Ends the bar's line once. Clearing shown_ makes a second call, such as the destructor's
    // after an explicit one, print nothing.
    void finish() {
        if (tty_ && shown_) std::fputs("\n", stderr);
        shown_ = false;
    }

private:
    bool tty_;
    bool shown_ = false;
};

// Watches a job's progress while the answer comes.
class JobProgress {
public:
    // The thread starts in the constructor's body, when the mutex, the condition and the flag it
    // uses have been initialised.
    JobProgress(const Connection& c, ProgressBar& bar) : c_(c), bar_(bar) {
        thread_ = std::thread([this] { run(); });
    }
    ~JobProgress() {
        {
            // The flag is set under the lock so that the waiting thread cannot miss it between its
            // test and its sleep. The join below then waits for a poll that is still under way.
            std::lock_guard lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // Called from the answer's header callback while the thread is running, hence the lock. Until
    // then the thread has no job to ask about.
    void setJob(const std::string& id) {
        std::lock_guard lk(mu_);
        job_ = id;
    }

private:
    void run() {
        std::unique_lock lk(mu_);
        // Returns true as soon as done_ is set, which ends the loop, and false after 300 ms, which
        // lets one poll run.
        while (!cv_.wait_for(lk, 300ms, [this] { return done_; })) {
            if (job_.empty()) continue;
            // The id is copied because the lock is given up during the request; otherwise setJob
            // and the destructor would have to wait for the network.
            std::string id = job_;
            lk.unlock();
            auto r = c_.call("GET", "/v1/orvane/jobs/" + id);
            lk.lock();
            // A poll that fails is skipped, since progress is only for show and the command's
            // result comes from its own request.
            if (!r || r->first != 200) continue;
            auto j = nlohmann::json::parse(r->second, nullptr, false);
            if (j.is_object()) bar_.show(j.value("progress", 0), j.value("status", ""));
        }
    }
    const Connection& c_;
    ProgressBar& bar_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::string job_;
    std::thread thread_;
};

struct Args {
    std::vector<std::string> positional;
    // Keyed by the option as typed, dashes included, such as "--voice" or "-o". The last of
    // several values for the same option wins.
    std::map<std::string, std::string> options;
};

// Options that take a value, per command; anything else starting with '-' is a wrong use.
std::optional<Args> parseArgs(int argc, char** argv, const std::vector<std::string>& valued) {
    Args a;
    // Starts at 2, past the program and the command's name.
    for (int i = 2; i < argc; ++i) {
        std::string s = argv[i];
        // A lone "-" counts as positional; speak reads it as standard input.
        if (s == "-" || !s.starts_with("-")) {
            a.positional.push_back(s);
            continue;
        }
        // "--voice=Ann" splits into "--voice" and "Ann". Without an equals sign eq is npos, so the
        // name is the whole argument and the value is the next one.
        auto eq = s.find('=');
        std::string name = s.substr(0, eq);
        if (std::find(valued.begin(), valued.end(), name) == valued.end()) return std::nullopt;
        if (eq != std::string::npos) {
            a.options[name] = s.substr(eq + 1);
        } else if (i + 1 < argc) {
            // The next argument is taken as the value even if it starts with a dash, and the
            // increment keeps it from being parsed again.
            a.options[name] = argv[++i];
        } else {
            return std::nullopt;
        }
    }
    return a;
}

std::string readStdin() {
    std::string text, line;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) text.append(buf, n);
    return text;
}

bool writeOut(std::string_view data) {
    // Nothing to write counts as success; a short write counts as failure.
    return data.empty() || std::fwrite(data.data(), 1, data.size(), stdout) == data.size();
}

std::string selfPath(const char* argv0) {
    std::error_code ec;
    // The link leads to the running binary however it was called, where argv[0] may be a bare name
    // found through PATH. That name is the fallback when the link cannot be read.
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(argv0) : p.string();
}

// Sends one text and passes the audio on piece by piece, to a pending file or to standard output,
// while a second thread follows the job's progress.
Status speak(Connection& c, const Args& a) {
    if (a.positional.size() > 1) return fail("speak takes one TEXT (quote it) or '-'");
    std::string text = a.positional.empty() || a.positional[0] == "-" ? readStdin() : a.positional[0];
    std::string out = a.options.contains("-o") ? a.options.at("-o") : "";
    std::string format = a.options.contains("--format") ? a.options.at("--format") : "";
    if (format.empty() && !out.empty()) {
        // With -o talk.FLAC and no --format the extension becomes ".flac" and the format "flac".
        // An extension the API does not know is ignored and mp3 is used, whereas an unknown
        // --format is refused.
        auto ext = text::lower(fs::path(out).extension().string());
        if (ext.size() > 1 && formatInfo(ext.substr(1))) format = ext.substr(1);
    }
    if (format.empty()) format = "mp3";
    const FormatInfo* info = formatInfo(format);
    if (!info) return fail("unknown format " + format);
    std::string voice = a.options.contains("--voice") ? a.options.at("--voice") : "";
    if (voice.empty()) {
        auto list = c.call("GET", "/v1/audio/voices");
        if (!list) return fail(list.error().message());
        auto j = nlohmann::json::parse(list->second, nullptr, false);
        if (!j.is_object() || !j["data"].is_array() || j["data"].empty()) return fail("no voice to speak with");
        // Without --voice the first voice of the API's list speaks.
        voice = j["data"][0].value("name", "");
    }
    nlohmann::json body{{"model", "tts-1"}, {"input", text}, {"voice", voice}, {"response_format", format}};
    if (info->streams) body["stream_format"] = "audio";

    std::optional<files::PendingFile> file;
    if (!out.empty()) {
        // Created before the request, so a place that cannot be written to ends the command before
        // any speech is made.
        auto f = files::PendingFile::create(out, 0644, fs::path(out).extension().string());
        if (!f) return fail(f.error().message());
        file.emplace(std::move(*f));
    }
    ProgressBar bar;
    // Declared after the bar and so destroyed before it: the thread is joined while the bar it
    // draws on still exists.
    JobProgress progress(c, bar);
    std::string errorBody;
    long status = 0;
    client::http::Request req{.method = "POST", .url = c.url("/v1/audio/speech"), .form = {}, .timeout = 24h};
    client::http::Extras extras;
    extras.headers = c.headers();
    extras.body = body.dump();
    extras.contentType = "application/json";
    extras.onHeader = [&progress](std::string_view line) {
        constexpr std::string_view kJob = "x-orvane-job:";
        // Header names are case-insensitive, so the start of the line is lowered before it is
        // compared. From "X-Orvane-Job: 12" the trimmed rest "12" is the id.
        if (line.size() > kJob.size() && text::lower(line.substr(0, kJob.size())) == kJob)
            progress.setJob(std::string(text::trim(line.substr(kJob.size()))));
    };
    auto r = client::http::exchange(
        Context::background(), req,
        [&](long s, std::string_view piece) -> Status {
            status = s;
            // The body of an error is kept for the message, so that it does not end up among the
            // audio.
            if (s != 200) {
                errorBody.append(piece);
                return {};
            }
            if (file) return files::writeAll(file->fd(), piece.data(), piece.size(), out);
            if (!writeOut(piece)) return fail("standard output closed");
            // Flushed per piece so that a player at the other end of a pipe gets the sound as it
            // arrives.
            std::fflush(stdout);
            return {};
        },
        extras);
    bar.finish();
    if (!r) return fail(r.error().message());
    if (*r != 200) return fail(errorText(*r, errorBody));
    // Reached only after a 200 whose pieces were all written; on the earlier returns the pending
    // file is not committed.
    if (file) TRY(file->commit());
    return {};
}

Status transcribe(Connection& c, const Args& a) {
    if (a.positional.size() != 1) return fail("transcribe takes one FILE");
    // The file is held in memory whole, with 1u << 30 = 1073741824 bytes as the limit.
    auto bytes = files::readFile(a.positional[0], 1u << 30);
    if (!bytes) return fail(bytes.error().message());
    std::vector<client::http::FormPart> form;
    form.push_back({"file", std::move(*bytes), fs::path(a.positional[0]).filename().string()});
    form.push_back({"model", "whisper-1", std::nullopt});
    form.push_back({"response_format", "text", std::nullopt});
    if (a.options.contains("--language")) form.push_back({"language", a.options.at("--language"), std::nullopt});
    const auto body = TRY(postForm(c, "/v1/audio/transcriptions", std::move(form)));
    if (!writeOut(body)) return fail("standard output closed");
    return {};
}

Status voices(Connection& c) {
    auto r = c.call("GET", "/v1/audio/voices");
    if (!r) return fail(r.error().message());
    if (r->first != 200) return fail(errorText(r->first, r->second));
    auto j = nlohmann::json::parse(r->second, nullptr, false);
    if (!j.is_object() || !j["data"].is_array()) return fail("the voice list is not readable");
    // One line per voice with name, mode and language between tabs; a field the API leaves out
    // prints as empty, so the columns stay in place.
    for (const auto& v : j["data"])
        std::printf("%s\t%s\t%s\n", v.value("name", "").c_str(), v.value("mode", "").c_str(),
                    v.value("language", "").c_str());
    return {};
}

// What `orvane book` was asked for, checked before any instance is asked.
struct BookPlan {
    std::string manuscript;  // the file's name
    std::string bytes;
    std::string voice;
    // The export route refuses a relative path, and the instance may run in another working
    // directory than this command.
    std::string destination;  // absolute: the M4B, or the folder of the chapter files
    service::ExportOptions options;
};

// Goes from the cheap checks to the costly one: options first, then the destination, and the
// manuscript is read last.
Result<BookPlan> bookPlan(const Args& a) {
    auto option = [&](const char* name) { return a.options.contains(name) ? a.options.at(name) : std::string(); };
    if (a.positional.size() != 1)
        return fail("book takes one FILE: a manuscript (.epub, .txt, .md, .html, .docx, .odt)");
    BookPlan p;
    p.voice = option("--voice");
    if (p.voice.empty()) return fail("book needs --voice NAME (orvane voices lists them)");
    const std::string out = option("-o");
    if (out.empty()) return fail("book needs -o BOOK.m4b, or -o FOLDER for one file per chapter");
    // The name decides when --format is absent: "Novel.M4B" gives m4b and "out" gives mp3. If both
    // are given they have to agree, as an M4B is one file and the other formats fill a folder.
    const bool m4bName = text::lower(fs::path(out).extension().string()) == ".m4b";
    std::string format = option("--format");
    if (format.empty()) format = m4bName ? "m4b" : "mp3";
    if (format == "m4b" && !m4bName) return fail("an M4B is written to a file whose name ends in .m4b");
    if (format != "m4b" && m4bName) return fail("-o names an .m4b file: chapter files go to a folder");
    const std::string preset = option("--preset").empty() ? "none" : option("--preset");
    // The export route uses this same parser, so a bad format or preset is refused here instead of
    // after hours of rendering.
    p.options = TRY(service::parseExportOptions({{"format", format}, {"preset", preset}}));
    std::error_code ec;
    // Made absolute and normalised by its text alone: from /books, "../out/x.m4b" becomes
    // /out/x.m4b. The path need not exist yet.
    p.destination = fs::absolute(out, ec).lexically_normal().string();
    if (ec) return fail(files::sysError("resolve", out, ec.value()));
    if (format == "m4b" && fs::is_directory(p.destination, ec)) return failf("{} is a folder, not a book file", out);
    if (format != "m4b" && fs::exists(p.destination, ec) && !fs::is_directory(p.destination, ec))
        return failf("{} is a file: chapter files go to a folder", out);
    p.manuscript = fs::path(a.positional[0]).filename().string();
    // Called for its refusal only; the format it finds is not kept.
    TRY(books::formatOf(p.manuscript));
    // The largest the import takes.
    p.bytes = TRY(files::readFile(a.positional[0], books::Limits{}.MaxInput));
    return p;
}

// Waits until every chapter the book renders is rendered, the bar following their characters.
// A failed chapter ends the wait with its error.
Status awaitRendering(const Connection& c, const std::string& bookID, ProgressBar& bar) {
    // A chapter whose job has completed is recorded as rendered a moment later; one that stays
    // unrecorded this long will not be.
    constexpr auto kUnrecorded = 30s;
    // The time of the first poll in a row that found chapters missing but none queued or
    // rendering. A busy chapter clears it, so the 30 seconds start over.
    std::optional<std::chrono::steady_clock::time_point> idleSince;
    for (;;) {
        auto r = TRY(c.call("GET", "/v1/orvane/books/" + bookID));
        if (r.first != 200) return fail(errorText(r.first, r.second));
        auto j = nlohmann::json::parse(r.second, nullptr, false);
        if (!j.is_object() || !j["chapters"].is_array()) return fail("the book's state is not readable");
        double total = 0, done = 0;
        int count = 0, rendered = 0, busy = 0;
        std::string unrecorded;
        for (const auto& ch : j["chapters"]) {
            // Skipped chapters are not rendered, so counting them would keep the wait from ending.
            if (ch.value("skip", false)) continue;
            const std::string state = ch.value("state", ""), title = ch.value("title", "");
            // Chapters weigh by their length: with 3000 characters rendered and another 1000 at 50
            // percent, the bar shows 3500 of 4000, or 87 percent. An empty chapter counts as one
            // character, which keeps the total above zero.
            const double chars = std::max(1.0, ch.value("characters", 0.0));
            ++count;
            total += chars;
            if (state == "rendered") {
                ++rendered;
                done += chars;
            } else if (state == "rendering" || state == "queued") {
                ++busy;
                done += chars * ch.value("progress", 0) / 100.0;
            } else if (state == "failed") {
                const auto error = ch.value("error", nlohmann::json());
                const std::string why = error.is_string() ? error.get<std::string>() : "no reason given";
                return failf("chapter \"{}\" failed: {}", title, why);
            } else if (unrecorded.empty()) {
                // Any other state lands here; the first such title is kept for the message if the
                // wait is given up.
                unrecorded = title;
            }
        }
        bar.show(total > 0 ? static_cast<int>(done * 100 / total) : 100,
                 fmt::format("Rendered {} of {} chapters", rendered, count));
        // Also true when no chapter is left to render, where both counts are zero.
        if (rendered == count) return {};
        if (busy == 0) {
            const auto now = std::chrono::steady_clock::now();
            if (!idleSince) idleSince = now;
            if (now - *idleSince > kUnrecorded) return failf("chapter \"{}\" was not rendered", unrecorded);
        } else {
            idleSince.reset();
        }
        std::this_thread::sleep_for(300ms);
    }
}

// The export's steps as they come (JSON lines), then its report: nothing was written unless every
// chapter met the preset.
Status exportBook(const Connection& c, const std::string& bookID, const BookPlan& plan, ProgressBar& bar) {
    nlohmann::json body{{"format", plan.options.Format},
                        {"preset", media::presetName(plan.options.Preset)},
                        {"path", plan.destination}};
    client::http::Request req{
        .method = "POST", .url = c.url("/v1/orvane/books/" + bookID + "/export"), .form = {}, .timeout = 24h};
    client::http::Extras extras;
    extras.headers = c.headers();
    extras.body = body.dump();
    extras.contentType = "application/json";
    // With status 200 the answer is cut into lines that fill failure or report; with any other it
    // is gathered in errorBody.
    std::string lines, errorBody, failure;
    std::optional<nlohmann::json> report;
    auto r = client::http::exchange(
        Context::background(), req,
        [&](long status, std::string_view piece) -> Status {
            if (status != 200) {
                errorBody.append(piece);
                return {};
            }
            lines.append(piece);
            // A piece may end in the middle of a line: {"done":1 stays in the buffer until
            // ,"total":4} and its line break arrive. Complete lines are taken off the front one by
            // one.
            for (std::size_t nl; (nl = lines.find('\n')) != std::string::npos; lines.erase(0, nl + 1)) {
                auto j = nlohmann::json::parse(lines.substr(0, nl), nullptr, false);
                if (!j.is_object()) continue;
                if (j.contains("report")) {
                    report = j["report"];
                } else if (j.contains("error")) {
                    failure = j["error"].value("message", "the export failed");
                } else if (j.value("total", 0) > 0) {
                    // Three steps of 8 show as 300 / 8 = 37 percent. The test for a total above
                    // zero keeps the division valid.
                    bar.show(j.value("done", 0) * 100 / j.value("total", 1), j.value("stage", ""));
                }
            }
            return {};
        },
        extras);
    if (!r) return fail(r.error().message());
    if (*r != 200) return fail(errorText(*r, errorBody));
    // The status was already sent when the export began, so a later failure arrives as a line
    // inside a 200 answer and has to be checked separately.
    if (!failure.empty()) return fail(failure);
    if (!report || !report->is_object()) return fail("the export ended without its report");
    if (report->value("written", false)) return {};
    // The preset's verdict, chapter by chapter.
    std::string why;
    for (const auto& note : report->value("notes", nlohmann::json::array()))
        if (note.is_string()) why += (why.empty() ? "" : "\n  ") + note.get<std::string>();
    for (const auto& ch : report->value("chapters", nlohmann::json::array())) {
        // A chapter without a verdict counts as passed and is left out of the reasons.
        if (ch.value("pass", true)) continue;
        for (const auto& problem : ch.value("problems", nlohmann::json::array()))
            if (problem.is_string())
                why += fmt::format("\n  \"{}\": {}", ch.value("title", ""), problem.get<std::string>());
    }
    return fail(why.empty() ? "the book was not written" : why);
}

// A manuscript rendered with one voice in the API's project, then exported where -o says.
Status book(Connection& c, const BookPlan& plan) {
    const auto body = TRY(
        postForm(c, "/v1/orvane/books", {{"file", plan.bytes, plan.manuscript}, {"voice", plan.voice, std::nullopt}}));
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || !j["book"].is_object() || !j["book"]["id"].is_string())
        return fail("the imported book is not readable");
    const std::string bookID = j["book"]["id"];
    // Printed before the bar exists, so the two do not share a line.
    for (const auto& w : j["book"].value("warnings", nlohmann::json::array()))
        if (w.is_string()) std::fprintf(stderr, "orvane book: %s\n", w.get<std::string>().c_str());
    // One bar serves the rendering and the export. It is destroyed when this function returns, so
    // its line is ended before runCommand prints an error.
    ProgressBar bar;
    TRY(awaitRendering(c, bookID, bar));
    return exportBook(c, bookID, plan, bar);
}

// MCP over standard input and output: one JSON-RPC message per line each way, handed to the
// instance's /mcp.
Status mcp(Connection& c) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (text::trim(line).empty()) continue;
        auto r = c.call("POST", "/mcp", line);
        std::string answer;
        if (!r) {
            answer = nlohmann::json{{"jsonrpc", "2.0"},
                                    {"id", nullptr},
                                    {"error", {{"code", -32603}, {"message", r.error().message()}}}}
                         .dump();
        } else if (r->first == 202) {
            // Status 202 means the message was taken and has no answer, as with a JSON-RPC
            // notification, so no line is written for it.
            continue;
        } else if (r->first != 200) {
            auto req = nlohmann::json::parse(line, nullptr, false);
            // The request's own id is put back so that the client can match the error to its call;
            // it is null when the line was no object or had no id. Code -32603 is JSON-RPC's
            // internal error.
            answer = nlohmann::json{{"jsonrpc", "2.0"},
                                    {"id", req.is_object() ? req.value("id", nlohmann::json()) : nlohmann::json()},
                                    {"error", {{"code", -32603}, {"message", errorText(r->first, r->second)}}}}
                         .dump();
        } else {
            answer = r->second;
        }
        std::fwrite(answer.data(), 1, answer.size(), stdout);
        std::fputc('\n', stdout);
        // The client waits for this line before going on, and standard output is buffered when it
        // is a pipe.
        std::fflush(stdout);
    }
    return {};
}

}  // namespace

bool isCommand(std::string_view arg) {
    // These names have to match the branches in runCommand.
    return arg == "speak" || arg == "transcribe" || arg == "voices" || arg == "book" || arg == "mcp";
}

// Needs argc of at least 2 and a name isCommand accepts, because argv[1] is read unchecked and an
// unknown name would end up in mcp. Returns 0 on success or help, 1 on a failure and 2 on a wrong
// use.
int runCommand(int argc, char** argv) {
    const std::string command = argv[1];
    // Looked for ahead of parsing, so help is given even beside options that parseArgs would
    // refuse.
    for (int i = 2; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
            std::fputs(kCommandUsage, stdout);
            return 0;
        }
    }
    std::vector<std::string> valued{"--data-dir"};
    if (command == "speak") valued.insert(valued.end(), {"--voice", "--format", "-o"});
    if (command == "transcribe") valued.push_back("--language");
    if (command == "book") valued.insert(valued.end(), {"--voice", "-o", "--format", "--preset"});
    auto args = parseArgs(argc, argv, valued);
    if (!args) {
        std::fputs(kCommandUsage, stderr);
        return 2;
    }
    std::string dataDir = args->options.contains("--data-dir") ? args->options.at("--data-dir") : "";
    // A lambda, so that TRY can return a Status from it. The Connection lives inside, so an
    // instance started for the command has ended before the error below is printed.
    auto run = [&]() -> Status {
        // A book's arguments and file are checked before an instance is found or started.
        std::optional<BookPlan> plan;
        if (command == "book") plan = TRY(bookPlan(*args));
        auto c = TRY(Connection::open(dataDir, selfPath(argv[0])));
        if (plan) return book(*c, *plan);
        if (command == "speak") return speak(*c, *args);
        if (command == "transcribe") return transcribe(*c, *args);
        if (command == "voices") return voices(*c);
        return mcp(*c);
    };
    if (auto s = run(); !s) {
        std::fprintf(stderr, "orvane %s: %s\n", command.c_str(), s.error().message().c_str());
        return 1;
    }
    return 0;
}

}  // namespace orvane::api
