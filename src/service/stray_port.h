#pragma once
// Frees a service's port of a listener left over from an earlier run of ours (a service whose
// parent died without ending it), so that the new service can bind it. A listener of any other
// program is never touched: the start fails and names it.

#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace orvane::service {

// Kills every listener on port whose command line runs a script under servicesDir. Fails with
// "port N is taken by another program (pid P)" for any other listener. Does nothing where lsof
// is missing.
Status clearStrayListener(const Context& ctx, std::int64_t port, const std::string& servicesDir);

}  // namespace orvane::service
