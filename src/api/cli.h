#pragma once
// The command line: `orvane speak`, `transcribe`, `voices` and `mcp` talk to the running Orvane
// through its speech API on loopback, with the key from the key store; when none runs they start
// one without a window for as long as they need it.

#include <string_view>

namespace orvane::api {

bool isCommand(std::string_view arg);
// The exit status: 0, 1 after a failure (its text on standard error), 2 for a wrong use.
int runCommand(int argc, char** argv);

}  // namespace orvane::api
