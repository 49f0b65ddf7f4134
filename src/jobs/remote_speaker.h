#pragma once
// What the speech handlers need to send a job to the remote server that holds its slot. The
// remote engine implements it.

#include <functional>
#include <string>

#include "client/remote_client.h"
#include "core/context.h"
#include "core/error.h"

namespace orvane::jobs {

class RemoteSpeaker {
public:
    virtual ~RemoteSpeaker() = default;
    // The audio for one request of the job, from the server of the job's slot (or the one it
    // moves to when that server fails). log writes a line to the job's log.
    virtual Result<std::string> Speak(const Context& ctx, const std::string& jobID, const client::RemoteSpeech& s,
                                      const std::function<void(const std::string&)>& log) = 0;
};

// Where no remote server is set up: a job never holds a remote slot there, so this is never
// asked; if it is, the job fails plainly.
class NoRemoteSpeaker final : public RemoteSpeaker {
public:
    Result<std::string> Speak(const Context&, const std::string&, const client::RemoteSpeech&,
                              const std::function<void(const std::string&)>&) override {
        return fail("no remote server takes this job");
    }
};

}  // namespace orvane::jobs
