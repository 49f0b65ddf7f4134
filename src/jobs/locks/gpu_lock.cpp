#include "jobs/locks/gpu_lock.h"

namespace orvane::jobs {

Status GPULock::Acquire(const Context& ctx) {
    // Registered before mu_ is taken: a context that has already ended runs the callback at once,
    // and the callback itself takes mu_.
    auto wake = ctx.onCancel([this] {
        { std::lock_guard g(mu_); }
        cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return token_ || ctx.done(); });
    if (token_) {
        token_ = false;
        return {};
    }
    return fail(ctx.err().value_or(errors::cancelled()));
}

void GPULock::Release() {
    {
        std::lock_guard lk(mu_);
        if (token_) return;
        token_ = true;
    }
    cv_.notify_one();
}

}  // namespace orvane::jobs
