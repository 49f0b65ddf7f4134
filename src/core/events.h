#pragma once
// Named events towards the front-end. The shell implements the emitter; publishers hold one and
// tests record what is emitted.

#include <string>

#include <nlohmann/json.hpp>

namespace orvane {

class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    // Sends payload on the channel to every listener. Safe from any thread; never blocks on a
    // slow listener.
    virtual void Emit(const std::string& channel, const nlohmann::json& payload) = 0;
};

}  // namespace orvane
