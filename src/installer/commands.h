#pragma once
// The outside programs a run drives: the base interpreter's venv module and pip inside a venv.

#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "installer/manifest.h"

namespace orvane::installer {

class Installer;

// Turns a command's output, read chunk by chunk, into "log" events of one step.
class LogWriter {
public:
    LogWriter(Context ctx, Installer& installer, std::string step, int progress)
        : ctx_(std::move(ctx)), installer_(installer), step_(std::move(step)), progress_(progress) {}
    // One event per chunk, trimmed; nothing for a chunk of only white space. Takes every byte.
    size_t Write(std::string_view chunk);

private:
    Context ctx_;
    Installer& installer_;
    std::string step_;
    int progress_;
};

// "python -m pip ARGS... FLAGS..." with the venv's own interpreter beside pipPath. Standard output
// and standard error share one pipe into a LogWriter; returns after all output was handed over.
// Ending ctx kills the command. Errors: "pip failed: ...".
Status RunPip(const Context& ctx, const std::string& pipPath, Installer& installer, const std::string& step,
              int progress, const PipConfig& pip, const std::vector<std::string>& args);

// "INTERPRETER -m venv DIR"; errors: "create venv failed: CAUSE: OUTPUT".
Status CreateVenv(const Context& ctx, const std::string& interpreter, const std::string& venvDir);

// The interpreter an extracted bundle holds; "python binary not found in DIR".
Result<std::string> FindPythonBinary(const std::string& dir);

// The venv's interpreter and pip ("Scripts/python.exe" on Windows, "bin/python" elsewhere).
Result<std::pair<std::string, std::string>> FindVenvPythonPip(const std::string& venvDir);

}  // namespace orvane::installer
