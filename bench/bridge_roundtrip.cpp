// Round trip of a trivial bound call over loopback through the bridge server, with a
// keep-alive client as the web view holds one. Reports the median and the 99th percentile.

#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "shell/bridge_server.h"

using namespace orvane::shell;

static void BM_BridgeCallRoundTrip(benchmark::State& state) {
    Bindings bindings;
    bindings.bind("Ping", [](std::string s) { return s; });
    EventHub hub;
    BridgeConfig config;
    BridgeServer server(std::move(config), bindings, hub);
    if (!server.start()) {
        state.SkipWithError("cannot start the bridge server");
        return;
    }
    server.markReady();
    httplib::Client cli("127.0.0.1", server.port());
    cli.set_keep_alive(true);
    cli.set_tcp_nodelay(true);  // as browsers do; without it each call waits on delayed ACKs
    httplib::Headers h{{"X-Orvane-Token", server.token()}, {"Origin", server.origin()}};
    std::vector<double> micros;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto res = cli.Post("/bridge/call/Ping", h, R"(["x"])", "application/json");
        auto t1 = std::chrono::steady_clock::now();
        if (!res || res->status != 200) {
            state.SkipWithError("call failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["median_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    }
    server.stop();
}
BENCHMARK(BM_BridgeCallRoundTrip)->Iterations(5000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
