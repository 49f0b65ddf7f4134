/*
 * Answers file dialogs in one of three ways: from a prepared JSON script, through a zenity
 * process, or with a fixed error. browserDialogs picks by display, and scriptedOr lets a script
 * override that pick. Both working kinds funnel into one helper, nextAnswer or runZenity, which
 * turns a cancel into an empty success, so an error always means something other than a cancel.
 * Only the scripted kind carries state between calls: its position in the script, shared by its
 * three methods.
 */
#include "shell/dialogs.h"

#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "osexec/osexec.h"
#include "system/files.h"

namespace orvane::shell {

// A variable that is set but empty counts as no display; either one with a value is enough.
bool hasDisplay() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

// ---- scripted ----

struct ScriptedDialogs::Answer {
    bool cancel = false;
    std::vector<std::string> paths;
};

ScriptedDialogs::ScriptedDialogs(std::string scriptPath) : path_(std::move(scriptPath)) {}

Result<ScriptedDialogs::Answer> ScriptedDialogs::nextAnswer() {
    std::lock_guard lock(mu_);
    // Read afresh each time so a test can rewrite the script between dialogs.
    auto text = files::readFile(path_);
    if (!text) {
        return failf("dialog script: cannot read {}", path_);
    }
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_array()) {
        return failf("dialog script: {} is not a JSON array", path_);
    }
    // The position outlives the reread: after two dialogs used_ is 2, so a rewritten script needs
    // at least three elements, and its third is the next answer.
    if (used_ >= doc.size()) {
        return fail("dialog script: no answers left");
    }
    // The position moves on before the answer is checked, so a malformed answer is used up as well
    // and the next call gets the one after it.
    const auto& a = doc[used_++];
    Answer out;
    if (!a.is_object()) {
        return fail("dialog script: an answer is not an object");
    }
    // The first match wins: a true cancel hides everything else, and an array under paths hides
    // path and error.
    if (a.value("cancel", false)) {
        out.cancel = true;
    } else if (a.contains("paths") && a["paths"].is_array()) {
        for (const auto& p : a["paths"]) {
            if (p.is_string()) {
                out.paths.push_back(p.get<std::string>());
            }
        }
    } else if (a.contains("path") && a["path"].is_string()) {
        out.paths.push_back(a["path"].get<std::string>());
    } else if (a.contains("error") && a["error"].is_string()) {
        return fail(a["error"].get<std::string>());
    } else {
        return fail("dialog script: an answer has neither paths, path nor cancel");
    }
    return out;
}

Result<std::string> ScriptedDialogs::openFile(const DialogOptions&) {
    auto a = nextAnswer();
    if (!a) {
        return std::unexpected(a.error());
    }
    // Only the first path counts here; an answer whose paths list is empty reads as a cancel.
    return a->cancel || a->paths.empty() ? std::string() : a->paths.front();
}

Result<std::vector<std::string>> ScriptedDialogs::openFiles(const DialogOptions&) {
    auto a = nextAnswer();
    if (!a) {
        return std::unexpected(a.error());
    }
    if (a->cancel) {
        return std::vector<std::string>{};
    }
    return a->paths;
}

Result<std::string> ScriptedDialogs::saveFile(const DialogOptions& o) { return openFile(o); }

// ---- zenity ----

std::string zenityFilter(const FileFilter& f) {
    auto pieces = text::split(f.pattern, ';');
    // Empty pieces, as from "*.wav;;*.mp3", are dropped so that one space separates the patterns:
    // "*.wav *.mp3".
    std::erase(pieces, std::string_view());
    std::string patterns = text::join(pieces, " ");
    return f.displayName + " | " + patterns;
}

namespace {

std::vector<std::string> zenityArgs(const DialogOptions& o) {
    std::vector<std::string> args{"--file-selection", "--title=" + o.title};
    for (const auto& f : o.filters) {
        args.push_back("--file-filter=" + zenityFilter(f));
    }
    return args;
}

// zenity ends with 1 on cancel and prints nothing; anything else non-zero is a failure.
Result<std::string> runZenity(std::vector<std::string> args) {
    osexec::Command cmd;
    cmd.program = "zenity";
    cmd.args = std::move(args);
    cmd.out = osexec::Stdio::pipe;
    cmd.err = osexec::Stdio::pipe;
    auto r = osexec::run(Context::background(), cmd);
    if (!r) {
        return failWrap(r.error(), "file dialog");
    }
    if (r->status.code == 1) {
        return std::string();
    }
    if (!r->status.success()) {
        return failf("file dialog: zenity: {}", r->status.text());
    }
    std::string out = r->out;
    // zenity ends its output with a line break, which would otherwise become part of the path.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

}  // namespace

Result<std::string> ZenityDialogs::openFile(const DialogOptions& o) { return runZenity(zenityArgs(o)); }

Result<std::vector<std::string>> ZenityDialogs::openFiles(const DialogOptions& o) {
    auto args = zenityArgs(o);
    args.push_back("--multiple");
    // A separator no file name holds.
    args.push_back("--separator=\n");
    auto r = runZenity(std::move(args));
    if (!r) {
        return std::unexpected(r.error());
    }
    // A cancel arrives as an empty string and leaves this list empty.
    std::vector<std::string> paths;
    for (auto line : text::split(*r, '\n')) {
        if (!line.empty()) {
            paths.emplace_back(line);
        }
    }
    return paths;
}

Result<std::string> ZenityDialogs::saveFile(const DialogOptions& o) {
    auto args = zenityArgs(o);
    args.push_back("--save");
    args.push_back("--confirm-overwrite");
    if (!o.defaultFilename.empty()) {
        args.push_back("--filename=" + o.defaultFilename);
    }
    return runZenity(std::move(args));
}

// ---- unavailable ----

namespace {
// A bare std::unexpected converts to either Result type, so one helper serves all three methods.
std::unexpected<Error> noDialog() {
    return fail("file dialog: no display is available to show a dialog (browser mode without a display)");
}
}  // namespace

Result<std::string> UnavailableDialogs::openFile(const DialogOptions&) { return noDialog(); }
Result<std::vector<std::string>> UnavailableDialogs::openFiles(const DialogOptions&) { return noDialog(); }
Result<std::string> UnavailableDialogs::saveFile(const DialogOptions&) { return noDialog(); }

// An empty variable counts as unset. When a script is named, fallback is destroyed unused;
// otherwise it is handed back as it came, null included.
std::unique_ptr<Dialogs> scriptedOr(std::unique_ptr<Dialogs> fallback) {
    const char* script = std::getenv("ORVANE_DIALOG_SCRIPT");
    if (script && *script) {
        return std::make_unique<ScriptedDialogs>(script);
    }
    return fallback;
}

std::unique_ptr<Dialogs> browserDialogs() {
    if (hasDisplay()) {
        return scriptedOr(std::make_unique<ZenityDialogs>());
    }
    return scriptedOr(std::make_unique<UnavailableDialogs>());
}

}  // namespace orvane::shell
