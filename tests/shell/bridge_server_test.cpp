/*
 * Runs a real BridgeServer on loopback and checks it from both ends: the HTTP status, headers and
 * body a client sees, and the counters the operations, routes and event hub keep inside the
 * process. Ordinary requests go through an httplib client, while RawConn handles partial requests,
 * connections held open and abrupt closes. Every request passes the access checks first, then
 * reaches a bound operation, the event stream, a media route or an asset. Server threads change
 * the listener count on their own time, so tests poll for it with eventually. Threads started by a
 * test are joined before the locals they capture go away.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "bridge_fixture.h"
#include "shell/bridge_server.h"
#include "support/testing.h"

using namespace orvane;
using namespace orvane::shell;
using namespace std::chrono_literals;
using namespace orvane::shell::testing;

namespace {

TEST(BridgeSecurity, RefusesWhatIsNotOurOwnFrontEnd) {
    Bridge b;
    const std::string self = "http://" + b.host();
    // The name is asked from the server because it differs between instances.
    const std::string cookie = b.server->cookieName() + "=" + kToken;
    struct Case {
        const char* name;
        std::string method, path;
        httplib::Headers headers;
        int status;
        // Whether Touch is expected to run. A status alone would not show that a refused request
        // left the operation untouched.
        bool runs;
    } cases[] = {
        {"no token", "POST", "/bridge/call/Touch", {}, 403, false},
        {"wrong token", "POST", "/bridge/call/Touch", {{"X-Orvane-Token", std::string(64, 'f')}}, 403, false},
        {"wrong cookie", "POST", "/bridge/call/Touch", {{"Cookie", b.server->cookieName() + "=nope"}}, 403, false},
        {"foreign host",
         "POST",
         "/bridge/call/Touch",
         {{"X-Orvane-Token", kToken}, {"Host", "attacker.example:" + std::to_string(b.port())}},
         403,
         false},
        {"other port", "POST", "/bridge/call/Touch", {{"X-Orvane-Token", kToken}, {"Host", "127.0.0.1:1"}}, 403, false},
        {"cross-origin post",
         "POST",
         "/bridge/call/Touch",
         {{"Cookie", cookie}, {"Origin", "http://attacker.example"}},
         403,
         false},
        {"null origin", "POST", "/bridge/call/Touch", {{"Cookie", cookie}, {"Origin", "null"}}, 403, false},
        {"events without token", "GET", "/bridge/events", {}, 403, false},
        {"media without token", "GET", "/audio/x", {}, 403, false},
        {"assets without token", "GET", "/", {}, 403, false},
        {"wrong token in url", "GET", "/?token=abc", {}, 403, false},
        {"same-origin post", "POST", "/bridge/call/Touch", {{"Cookie", cookie}, {"Origin", self}}, 200, true},
        {"header token", "POST", "/bridge/call/Touch", {{"X-Orvane-Token", kToken}}, 200, true},
        {"localhost host",
         "POST",
         "/bridge/call/Touch",
         {{"X-Orvane-Token", kToken}, {"Host", "localhost:" + std::to_string(b.port())}},
         200,
         true},
    };
    // A new client per case keeps one case's connection from affecting the next. The counter is
    // compared with its value just before the request, because the accepted cases raise it for
    // good.
    for (const auto& c : cases) {
        auto cli = b.client();
        int before = b.touched.load();
        auto res = c.method == "POST" ? cli.Post(c.path.c_str(), c.headers, "[]", "application/json")
                                      : cli.Get(c.path.c_str(), c.headers);
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        EXPECT_EQ(b.touched.load() - before, c.runs ? 1 : 0) << c.name;
    }
    // The request for /audio/x without a token must be turned away before the route's handler
    // runs, not merely answered with 403 afterwards.
    EXPECT_EQ(b.audioHits.load(), 0);
}

TEST(BridgeSecurity, TokenInURLSetsTheSessionCookieAndRedirects) {
    Bridge b;
    auto cli = b.client();
    // The client does not follow redirects by default, so the 303 itself is visible here.
    auto res = cli.Get((std::string("/?token=") + kToken).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    // The target carries no query, so the token does not stay in the address after the redirect.
    EXPECT_EQ(res->get_header_value("Location"), "/");
    std::string cookie = res->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find(b.server->cookieName() + "=" + kToken), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

    // The httplib client keeps no cookies of its own, so the session cookie is sent by hand.
    auto page = cli.Get("/", {{"Cookie", b.server->cookieName() + "=" + kToken}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, "<html>front</html>");
}

TEST(BridgeSecurity, OversizedBodiesAreRefusedUnread) {
    Bridge b;
    {
        // A declared length over the cap is refused before a byte of the body arrives.
        RawConn conn(b.port());
        // Only the headers are sent, with a length one byte over the cap. A server that waited for
        // the body would leave the read below to run into its 20 s timeout with nothing received.
        conn.send("POST /bridge/call/Touch HTTP/1.1\r\nHost: " + b.host() + "\r\nX-Orvane-Token: " + kToken +
                  "\r\nContent-Length: " + std::to_string(kMaxCallBody + 1) + "\r\n\r\n");
        // The answer's body is a JSON object, so its closing brace marks the end of what has to be
        // read.
        std::string got = conn.readUntil("}");
        EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
        EXPECT_NE(got.find("Touch: the arguments are larger than 16 MiB"), std::string::npos) << got;
    }
    {
        // A chunked body states no length: it is counted as it arrives (20 MiB sent).
        RawConn conn(b.port());
        conn.send("POST /bridge/call/Touch HTTP/1.1\r\nHost: " + b.host() + "\r\nX-Orvane-Token: " + kToken +
                  "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
        // 1 << 20 is 1048576 bytes, which is 100000 in the hexadecimal that chunk headers use.
        // Changing the size means changing that header as well. Twenty such chunks make 20 MiB,
        // over the 16 MiB cap.
        std::string chunk(1 << 20, ' ');
        std::string framed = "100000\r\n" + chunk + "\r\n";
        // Sending happens on its own thread because the server may answer and stop reading midway.
        // With one thread, a send blocked on full socket buffers would keep the answer from being
        // read. sendAll fits here as it gives up quietly when the connection ends, where
        // RawConn::send would report a failure.
        std::thread sender([&] {
            for (int i = 0; i < 20; ++i) {
                sendAll(conn.fd, framed);
            }
            sendAll(conn.fd, "0\r\n\r\n");
        });
        std::string got = conn.readUntil("}");
        ::shutdown(conn.fd, SHUT_RDWR);  // ends the sender if the server stopped reading
        sender.join();
        EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got.substr(0, 200);
    }
    {
        // Writes to anything but a call are refused without reading their bodies.
        RawConn conn(b.port());
        // The billion bytes are declared but never sent, so the 405 can only arrive if the server
        // does not wait for them.
        conn.send("POST /elsewhere HTTP/1.1\r\nHost: " + b.host() + "\r\nX-Orvane-Token: " + kToken +
                  "\r\nContent-Length: 1000000000\r\n\r\n");
        EXPECT_TRUE(conn.readUntil("}").starts_with("HTTP/1.1 405"));
    }
    EXPECT_EQ(b.touched.load(), 0);
    // One valid call at the end returns 1, which confirms both that none of the requests above ran
    // Touch and that the server still answers.
    auto res = b.client().Post("/bridge/call/Touch", {{"X-Orvane-Token", kToken}}, "[]", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(nlohmann::json::parse(res->body), (nlohmann::json{{"result", 1}}));
}

TEST(BridgeCalls, DeeplyNestedArgumentsAreRefusedWithoutHarm) {
    Bridge b;
    // Bound after the server has started, yet calls find it: the server looks operations up in the
    // fixture's own Bindings. No request is under way at this point.
    b.bindings.bind("QwenDesign", [](std::string, std::string, std::string, nlohmann::json) { return "job"; });
    // The JSON is written as text: 5000 openings of five characters, the 1, and 5000 closing
    // braces, 30001 bytes in all. That is far below the body cap, so it is the depth that gets
    // refused and not the size.
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "{\"a\":";
    deep += "1" + std::string(5000, '}');
    auto res = b.client().Post("/bridge/call/QwenDesign", {{"X-Orvane-Token", kToken}},
                               "[\"p\",\"t\",\"x\"," + deep + "]", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(nlohmann::json::parse(res->body),
              (nlohmann::json{{"error", "QwenDesign: argument 4: nested deeper than 64 levels"}}));
    auto again = b.client().Post("/bridge/call/Touch", {{"X-Orvane-Token", kToken}}, "[]", "application/json");
    ASSERT_TRUE(again);  // the server lives on
    EXPECT_EQ(again->status, 200);
}

// Browsers keep one cookie per name and host, whatever the port: two instances must not
// overwrite each other's session.
TEST(BridgeSecurity, TwoInstancesKeepTheirOwnSessions) {
    // Different tokens make a mix-up visible: a server that received the other's session would
    // answer 403.
    Bridge first(true, std::string(64, 'a'));
    Bridge second(true, std::string(64, 'b'));
    std::map<std::string, std::string> jar;  // what a browser keeps for the host 127.0.0.1
    for (Bridge* b : {&first, &second}) {
        auto res = b->client().Get(("/?token=" + b->token).c_str());
        ASSERT_TRUE(res);
        std::string cookie = res->get_header_value("Set-Cookie");
        // Takes the header apart as name=value; attributes. For "n=abc; HttpOnly" the = is at 1
        // and the ; at 5, so the value is 5 - 1 - 1 = 3 characters long. If both servers used the
        // same name, the second would replace the first's entry in the jar.
        auto eq = cookie.find('=');
        jar[cookie.substr(0, eq)] = cookie.substr(eq + 1, cookie.find(';') - eq - 1);
        EXPECT_EQ(cookie.substr(0, eq), b->server->cookieName());
        EXPECT_NE(cookie.find(std::to_string(b->port())), std::string::npos) << cookie;
    }
    // Joins all cookies into one header, as a browser would, so each server has to pick its own
    // out of the two.
    std::string header;
    for (const auto& [name, value] : jar) {
        header += (header.empty() ? "" : "; ") + name + "=" + value;
    }
    for (Bridge* b : {&first, &second}) {
        auto res = b->client().Post("/bridge/call/Touch", {{"Cookie", header}}, "[]", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << "port " << b->port() << " cookies " << header;
        EXPECT_EQ(b->touched.load(), 1);
    }
}

TEST(BridgeCalls, AnswersResultOrErrorObjects) {
    Bridge b;
    b.bindings.bind("Fail", []() -> Status { return fail("no such project"); });
    auto cli = b.client();
    httplib::Headers h{{"X-Orvane-Token", kToken}};
    // The order matters: the first Touch must be the only one that runs, as its result is the
    // counter's value 1. The later two fail on the argument count and on parsing, before the
    // operation is reached.
    struct Case {
        const char* path;
        const char* body;
        nlohmann::json expected;
    } cases[] = {
        {"/bridge/call/Touch", "[]", {{"result", 1}}},
        {"/bridge/call/Fail", "[]", {{"error", "no such project"}}},
        {"/bridge/call/Missing", "[]", {{"error", "unknown operation: Missing"}}},
        {"/bridge/call/Touch", "[1]", {{"error", "Touch: expected 0 arguments, got 1"}}},
        {"/bridge/call/Touch", "{not json", {{"error", "Touch: the arguments are not valid JSON"}}},
    };
    for (const auto& c : cases) {
        auto res = cli.Post(c.path, h, c.body, "application/json");
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(nlohmann::json::parse(res->body), c.expected) << c.path << " " << c.body;
    }
}

// Everything goes over loopback: an answer is never compressed, whatever the client offers (the
// library's brotli took seconds for a long answer).
TEST(BridgeCalls, AnswersAreSentPlainWhateverTheClientAccepts) {
    Bridge b;
    // Long enough that compressing it would be worthwhile, and repetitive enough that it would
    // shrink a lot.
    const std::string big(300000, 'a');
    b.bindings.bind("Big", [&big]() { return big; });
    auto cli = b.client();
    // Stops the client from unpacking bodies, so the text compared below is what actually came
    // over the connection.
    cli.set_decompress(false);
    for (const char* accepts : {"gzip, deflate, br", "br", "gzip", ""}) {
        SCOPED_TRACE(accepts);
        httplib::Headers h{{"X-Orvane-Token", kToken}, {"Accept-Encoding", accepts}};
        auto call = cli.Post("/bridge/call/Big", h, "[]", "application/json");
        ASSERT_TRUE(call);
        EXPECT_FALSE(call->has_header("Content-Encoding"));
        EXPECT_EQ(nlohmann::json::parse(call->body), nlohmann::json({{"result", big}}));
        // Assets take a different path through the server than calls, so they are checked
        // separately.
        auto asset = cli.Get("/assets/app-1.js", h);
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->status, 200);
        EXPECT_FALSE(asset->has_header("Content-Encoding"));
        EXPECT_EQ(asset->body, "console.log(1)");
    }
}

TEST(BridgeCalls, AreHeldUntilReadyThenRunConcurrently) {
    Bridge b(/*ready=*/false);
    std::atomic<int> running{0}, peak{0}, done{0};
    // Counts how many calls are inside at once and keeps the highest number in peak. When another
    // thread changes peak first, compare_exchange_weak reloads p with the new value, and the loop
    // ends once p is at least now. The 400 ms sleep gives the calls time to overlap.
    b.bindings.bind("Slow", [&]() {
        int now = ++running;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {}
        std::this_thread::sleep_for(400ms);
        --running;
        return ++done;
    });
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i) {
        // Each caller has its own client and so its own connection. Results are gathered in a
        // counter and checked on the main thread after the joins.
        callers.emplace_back([&] {
            auto cli = b.client();
            auto res = cli.Post("/bridge/call/Slow", {{"X-Orvane-Token", kToken}}, "[]", "application/json");
            if (res && res->status == 200 && nlohmann::json::parse(res->body).contains("result")) {
                ++ok;
            }
        });
    }
    // Longer than the 400 ms an operation takes, so a call that was not held back would normally
    // have finished by now and raised done.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(done.load(), 0) << "a call ran before the startup hook returned";
    b.server->markReady();
    for (auto& t : callers) {
        t.join();
    }
    EXPECT_EQ(ok.load(), 4);
    // Asks only for some overlap, not for all four at once, since the scheduler may start the
    // callers at different times.
    EXPECT_GT(peak.load(), 1);
}

TEST(BridgeEvents, ReachEveryListenerInOrder) {
    Bridge b;
    constexpr int kEvents = 20;
    // Get blocks for as long as the stream is open. The receiver ends it by returning false once
    // the last event, "n":19}, has arrived; the text is searched in everything received so far
    // because a frame may be split over several pieces.
    auto listen = [&](std::string& got) {
        auto cli = b.client();
        cli.Get("/bridge/events", {{"X-Orvane-Token", kToken}}, [&](const char* data, size_t n) {
            got.append(data, n);
            return got.find("\"n\":" + std::to_string(kEvents - 1) + "}") == std::string::npos;
        });
    };
    // Each listener writes to its own string, and both are read only after the joins, so no lock
    // is needed.
    std::string a, c;
    std::thread ta([&] { listen(a); });
    std::thread tc([&] { listen(c); });
    // Both streams must be registered before the first event goes out, or a late listener could
    // miss the start of the sequence.
    ASSERT_TRUE(eventually([&] { return b.hub.listenerCount() == 2; }));
    std::thread emitter([&] {
        for (int i = 0; i < kEvents; ++i) {
            b.hub.Emit("job_event", {{"n", i}});
        }
    });
    emitter.join();
    ta.join();
    tc.join();
    for (const std::string* got : {&a, &c}) {
        // Each search starts after the previous frame, so an event that arrived too early is not
        // found and the order is checked along with the presence.
        std::size_t pos = 0;
        for (int i = 0; i < kEvents; ++i) {
            std::string frame = "event: job_event\ndata: {\"n\":" + std::to_string(i) + "}\n\n";
            auto at = got->find(frame, pos);
            ASSERT_NE(at, std::string::npos) << "event " << i << " missing or out of order in:\n" << *got;
            pos = at + frame.size();
        }
    }
}

TEST(BridgeEvents, AVanishedListenerIsDropped) {
    Bridge b;
    {
        // The connection closes at the end of this block, without any goodbye at the HTTP level.
        RawConn conn(b.port());
        conn.send("GET /bridge/events HTTP/1.1\r\nHost: " + b.host() + "\r\nX-Orvane-Token: " + kToken + "\r\n\r\n");
        EXPECT_NE(conn.readUntil(": open").find(": open"), std::string::npos);
        ASSERT_TRUE(eventually([&] { return b.hub.listenerCount() == 1; }));
    }
    // Emits on every try, because the server learns of the closed connection by writing to it. One
    // write may not be enough: the first after a close can still succeed, and the failure shows on
    // a later one.
    EXPECT_TRUE(eventually([&] {
        b.hub.Emit("ping", nullptr);
        return b.hub.listenerCount() == 0;
    }));
}

TEST(BridgeCapacity, OpenStreamsAndIdleConnectionsDoNotStarveCalls) {
    Bridge b;
    // Owns the connections for the whole test, since destroying a RawConn closes its socket. In
    // the end 16 streams and 8 idle connections are open, 24 in all.
    std::vector<std::unique_ptr<RawConn>> held;
    for (int i = 0; i < 16; ++i) {
        auto c = std::make_unique<RawConn>(b.port());
        c->send("GET /bridge/events HTTP/1.1\r\nHost: " + b.host() + "\r\nX-Orvane-Token: " + kToken + "\r\n\r\n");
        held.push_back(std::move(c));
    }
    for (int i = 0; i < 8; ++i) {
        auto c = std::make_unique<RawConn>(b.port());
        c->send("POST /bridge/call/Touch HTTP/1.1\r\nHost: " + b.host() + "\r\nX-Orvane-Token: " + kToken +
                "\r\nContent-Length: 2\r\n\r\n[]");
        EXPECT_NE(c->readUntil("}").find("result"), std::string::npos);
        held.push_back(std::move(c));  // kept alive, idle
    }
    ASSERT_TRUE(eventually([&] { return b.hub.listenerCount() == 16; }));
    auto cli = b.client();
    auto res = cli.Post("/bridge/call/Touch", {{"X-Orvane-Token", kToken}}, "[]", "application/json");
    ASSERT_TRUE(res);
    // The eight calls on the held connections plus this one make 9.
    EXPECT_EQ(nlohmann::json::parse(res->body), (nlohmann::json{{"result", 9}}));
}

TEST(BridgeCapacity, ExtraEventStreamsAreRefusedSoCallsKeepWorkers) {
    Bridge b;
    auto openStream = [&] {
        auto c = std::make_unique<RawConn>(b.port());
        c->send("GET /bridge/events HTTP/1.1\r\nHost: " + b.host() + "\r\nX-Orvane-Token: " + kToken + "\r\n\r\n");
        return c;
    };
    std::vector<std::unique_ptr<RawConn>> streams;
    // Waiting for ": open" on each stream makes sure it has been admitted before the next is
    // tried, so the extra stream is certain to meet a full house.
    for (std::size_t i = 0; i < kMaxEventStreams; ++i) {
        streams.push_back(openStream());
        EXPECT_NE(streams.back()->readUntil(": open").find(": open"), std::string::npos) << "stream " << i;
    }
    auto extra = openStream();
    EXPECT_TRUE(extra->readUntil("\r\n\r\n").starts_with("HTTP/1.1 503")) << "stream over the cap";
    auto res = b.client().Post("/bridge/call/Touch", {{"X-Orvane-Token", kToken}}, "[]", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);

    // A closed stream frees its place.
    streams.pop_back();
    EXPECT_TRUE(eventually([&] {
        b.hub.Emit("ping", nullptr);  // lets the server notice the closed stream
        return b.hub.listenerCount() == kMaxEventStreams - 1;
    }));
    auto again = openStream();
    EXPECT_NE(again->readUntil(": open").find(": open"), std::string::npos);
}

TEST(BridgeEvents, AReopenedStreamReceivesWhatItMissedOnce) {
    Bridge b;
    // Sent while nobody listens, so these events can only reach a stream later if the hub keeps
    // them.
    for (int i = 1; i <= 5; ++i) {
        b.hub.Emit("job_event", {{"n", i}});
    }
    // The browser's own reconnection sends the header; a stream the page reopens, the parameter.
    int round = 0;
    // Three ways to open: the header, the query parameter, and a header that is not a number. The
    // first two ask for what follows event 3 and must get 4 and 5 but not 1 to 3; the last must
    // replay none of the five.
    for (std::string how : {"Last-Event-ID: 3\r\n", "", "Last-Event-ID: junk\r\n"}) {
        // The text differs in each round because live events are kept as well: a later stream
        // resuming from 3 can also be sent live-1, which must not be taken for its own. The quotes
        // are part of the search text and are cut off again before emitting, as the JSON encoding
        // adds them.
        std::string live = "\"live-" + std::to_string(++round) + "\"";
        std::string path = how.empty() ? "/bridge/events?lastEventId=3" : "/bridge/events";
        std::string got;
        {
            RawConn conn(b.port());
            conn.send("GET " + path + " HTTP/1.1\r\nHost: " + b.host() + "\r\nX-Orvane-Token: " + kToken + "\r\n" +
                      how + "\r\n");
            got = conn.readUntil(": open");
            // The live event has to come after registration, so that it reaches the stream through
            // the live path.
            ASSERT_TRUE(eventually([&] { return b.hub.listenerCount() == 1; }));
            b.hub.Emit("job_event", {{"n", live.substr(1, live.size() - 2)}});
            got += conn.readUntil(live);
        }
        bool junk = how.find("junk") != std::string::npos;
        for (int i = 1; i <= 5; ++i) {
            std::string frame = "event: job_event\ndata: {\"n\":" + std::to_string(i) + "}\n\n";
            bool expected = !junk && i > 3;
            EXPECT_EQ(got.find(frame) != std::string::npos, expected) << how << " event " << i << " in\n" << got;
        }
        ASSERT_NE(got.find(live), std::string::npos);
        // The first and the last occurrence being the same means the text is there exactly once.
        EXPECT_EQ(got.find(live), got.rfind(live)) << "delivered twice";
        // Waits until the closed stream is gone. Otherwise the next round's wait for one listener
        // could be met by this old one.
        ASSERT_TRUE(eventually([&] {
            b.hub.Emit("ping", nullptr);
            return b.hub.listenerCount() == 0;
        }));
    }
}

TEST(BridgeRoutes, MediaPrefixesComeBeforeAssets) {
    Bridge b;
    auto cli = b.client();
    httplib::Headers h{{"X-Orvane-Token", kToken}};
    // The prefix includes its slash, so /audiofile is not a media path. Unknown paths without a
    // file extension, such as /projects/x/audio, get the front page, which lets the page handle
    // its own addresses. Missing names with an extension, such as /logo.png, get a 404 instead of
    // HTML.
    struct Case {
        const char* path;
        int status;
        const char* body;
        const char* type;
    } cases[] = {
        {"/audio/", 200, "audio", "text/plain"},
        {"/audio/0b7c", 200, "audio", "text/plain"},
        {"/generated/42", 200, "generated", "text/plain"},
        {"/audiofile", 200, "<html>front</html>", "text/html; charset=utf-8"},
        {"/", 200, "<html>front</html>", "text/html; charset=utf-8"},
        {"/projects/x/audio", 200, "<html>front</html>", "text/html; charset=utf-8"},
        {"/assets/app-1.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
        {"/assets/gone.js", 404, "not found\n", "text/plain; charset=utf-8"},
        {"/logo.png", 404, "not found\n", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        auto res = cli.Get(c.path, h);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        EXPECT_EQ(res->body, c.body) << c.path;
        EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    }
    // Sent without a token, unlike the requests above, and must still not be answered with 403.
    auto icon = cli.Get("/favicon.ico");  // asked before the cookie exists
    ASSERT_TRUE(icon);
    EXPECT_LT(icon->status, 300);
}

TEST(BridgeServer, StopEndsOpenStreamsPromptly) {
    Bridge b;
    std::thread listener([&] {
        auto cli = b.client();
        // The receiver always asks for more, so the stream can end only from the server's side.
        cli.Get("/bridge/events", {{"X-Orvane-Token", kToken}}, [](const char*, size_t) { return true; });
    });
    ASSERT_TRUE(eventually([&] { return b.hub.listenerCount() == 1; }));
    b.server->stop();  // would hang for ever if a stream blocked without a timeout
    // Returns only once the client's Get has ended, so it also proves that stop closed the stream.
    listener.join();
}

}  // namespace
