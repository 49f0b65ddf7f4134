#pragma once
// MCP (the Model Context Protocol): JSON-RPC 2.0 messages whose tools speak, transcribe and
// list through the speech API. The same dispatcher answers the HTTP API's /mcp route
// (Streamable HTTP without sessions: one JSON answer per POST) and, through it, the command
// line's `orvane mcp` on standard input and output.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace orvane::api {

class SpeechAPI;

// The protocol revisions understood, newest first.
inline constexpr const char* kMCPVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// JSON-RPC's error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

nlohmann::json rpcError(const nlohmann::json& id, int code, const std::string& message);
nlohmann::json rpcResult(const nlohmann::json& id, const nlohmann::json& result);
// The revision to answer an initialize that asks for requested.
std::string negotiateVersion(const std::string& requested);
// A tool's name as clients accept it: letters, digits, '_' and '-', 1 to 64 of them.
bool validToolName(const std::string& name);

struct ToolSpec {
    std::string name;
    std::string description;
    nlohmann::json inputSchema;
};
// The tools, each with its JSON schema.
const std::vector<ToolSpec>& mcpTools();

class MCPServer {
public:
    explicit MCPServer(SpeechAPI& api) : api_(api) {}

    // One message (or a batch); nothing for notifications and answers.
    std::optional<nlohmann::json> Handle(const nlohmann::json& message);
    // A body's text: the answer's text, or "" when there is none.
    std::string HandleText(const std::string& body);
    void ServeHTTP(const httplib::Request& req, httplib::Response& res);

private:
    std::optional<nlohmann::json> handleOne(const nlohmann::json& message);
    nlohmann::json callTool(const std::string& name, const nlohmann::json& args);

    SpeechAPI& api_;
};

}  // namespace orvane::api
