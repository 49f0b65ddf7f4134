#pragma once
// The single GPU lock: one token that whoever runs on the GPU must hold. It starts free.

#include <condition_variable>
#include <mutex>

#include "core/context.h"
#include "core/error.h"

namespace orvane::jobs {

class GPULock {
public:
    GPULock() = default;
    GPULock(const GPULock&) = delete;
    GPULock& operator=(const GPULock&) = delete;

    // Waits for the token or for ctx to end, whichever comes first; then the context's error.
    Status Acquire(const Context& ctx);
    // Puts the token back; does nothing when it is already there. Never waits.
    void Release();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool token_ = true;
};

}  // namespace orvane::jobs
