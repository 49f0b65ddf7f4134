/*
 * Answers Model Context Protocol messages, which are JSON-RPC 2.0, and runs the tools they call on
 * the speech API. A body goes from ServeHTTP through HandleText, which parses it, to Handle, which
 * takes batches apart, and to handleOne, which picks the method; tools/call goes on to callTool. A
 * malformed message, unknown method or unknown tool name becomes a JSON-RPC error, while a tool
 * that fails gives a normal result marked isError. No order of calls is enforced: tools/call is
 * served without an earlier initialize.
 */
#include "api/mcp.h"

#include <filesystem>

#include <httplib.h>

#include "api/speech_api.h"
#include "client/base64.h"
#include "core/text.h"
#include "media/ffmpeg.h"
#include "media/speech_output.h"
#include "shell/version.h"
#include "system/files.h"

namespace orvane::api {

using text::isSpace;
using text::lower;
using text::trim;

namespace fs = std::filesystem;

namespace {

// Audio up to this size also goes back inside the answer; a longer take is only named.
constexpr std::size_t kInlineAudioBytes = 2u << 20;
// Texts longer than this are queued and answered with the job's id at once.
constexpr std::size_t kWaitChars = 4000;

nlohmann::json stringProp(const char* description) { return {{"type", "string"}, {"description", description}}; }

// The schema only tells the client what to send. Nothing here validates arguments against it, so
// callTool has to check what it relies on.
nlohmann::json schema(nlohmann::json props, std::vector<std::string> required) {
    return {{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
}

nlohmann::json textContent(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

// This goes inside a successful JSON-RPC result, so the caller reads the failure as the tool's
// output rather than as a protocol error.
nlohmann::json toolError(const std::string& message) {
    return {{"content", nlohmann::json::array({textContent(message)})}, {"isError", true}};
}

// The value goes out twice, as indented text and as data. structuredContent has to be an object,
// so a list such as [1, 2] is wrapped as {"result": [1, 2]}.
nlohmann::json toolJSON(const nlohmann::json& value) {
    return {{"content", nlohmann::json::array({textContent(value.dump(2))})},
            {"structuredContent", value.is_object() ? value : nlohmann::json{{"result", value}}},
            {"isError", false}};
}

// An absent argument and one of another type both read as empty text: a job_id sent as the number
// 5 is treated as if it were not given.
std::string argText(const nlohmann::json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const char* mimeOf(const std::string& format) {
    const FormatInfo* f = formatInfo(format);
    return f ? f->contentType : "application/octet-stream";
}

}  // namespace

nlohmann::json rpcError(const nlohmann::json& id, int code, const std::string& message) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

nlohmann::json rpcResult(const nlohmann::json& id, const nlohmann::json& result) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
}

// A version we don't know, or none at all, gets the first entry of kMCPVersions, so that entry's
// place in the list matters; the client then decides whether it can go on.
std::string negotiateVersion(const std::string& requested) {
    for (const char* v : kMCPVersions)
        if (requested == v) return v;
    return kMCPVersions[0];
}

// Accepts 1 to 64 letters, digits, underscores and hyphens. The cast matters: isalnum is undefined
// for a negative char, which a byte above 127 can be.
bool validToolName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    return true;
}

// Built once, on the first call, and shared from then on. It is both the answer to tools/list and
// the gate for tools/call, so each name needs its branch in callTool: a name listed here alone
// passes the gate and ends in callTool's last line, and a branch without an entry here can't be
// reached through handleOne.
const std::vector<ToolSpec>& mcpTools() {
    static const std::vector<ToolSpec> tools = {
        {"list_voices", "The voices Orvane speaks with: the user's voice library and the preset speakers.",
         schema(nlohmann::json::object(), {})},
        {"speak",
         "Speaks text with a voice of Orvane's and returns the audio file's path (and, for short audio, the "
         "audio itself). Very long texts are queued and answered with a job id; see job_status.",
         schema({{"text", stringProp("The text to speak; [pause 2s] inserts a pause.")},
                 {"voice", stringProp("A voice's name from list_voices.")},
                 {"format",
                  {{"type", "string"},
                   {"enum", {"mp3", "opus", "aac", "flac", "wav", "pcm"}},
                   {"description", "The audio format (mp3 when absent)."}}}},
                {"text", "voice"})},
        {"speak_to_file", "Speaks text with a voice and writes the audio to a file (its extension gives the format).",
         schema({{"text", stringProp("The text to speak.")},
                 {"voice", stringProp("A voice's name from list_voices.")},
                 {"path", stringProp("An absolute path ending in .mp3, .opus, .aac, .flac, .wav or .pcm.")}},
                {"text", "voice", "path"})},
        {"transcribe", "Transcribes an audio file to text.",
         schema({{"path", stringProp("An absolute path of an audio file.")},
                 {"language", stringProp("A language code such as en (optional).")}},
                {"path"})},
        {"list_projects", "Orvane's projects.", schema(nlohmann::json::object(), {})},
        {"create_script_from_text",
         "Creates a script (a dialogue, one \"Speaker: line\" per line) in a project; returns the script with its "
         "speakers.",
         schema({{"project_id", stringProp("The project (list_projects); the API's project when absent.")},
                 {"name", stringProp("The script's name.")},
                 {"text", stringProp("The dialogue.")},
                 {"format", stringProp("The dialogue's format (plain text when absent).")}},
                {"name", "text"})},
        {"generate_script",
         "Gives each speaker of a script a voice and queues every line; answers at once with the storyline's id "
         "and the job ids (see job_status).",
         schema({{"script_id", stringProp("The script (create_script_from_text).")},
                 {"voices",
                  {{"type", "object"},
                   {"description", "Speaker name -> voice name from list_voices."},
                   {"additionalProperties", {{"type", "string"}}}}}},
                {"script_id"})},
        {"job_status", "A job's state (queued, running, completed, failed, cancelled) and progress.",
         schema({{"job_id", stringProp("The job's id.")}}, {"job_id"})},
    };
    return tools;
}

// Returns nullopt when there is nothing to send back. A batch of one request and one notification
// gives an array with one answer; a batch of notifications alone gives nullopt, not an empty
// array. A batch nested in a batch is refused by handleOne, since it is no object.
std::optional<nlohmann::json> MCPServer::Handle(const nlohmann::json& message) {
    if (message.is_array()) {
        if (message.empty()) return rpcError(nullptr, kInvalidRequest, "empty batch");
        nlohmann::json answers = nlohmann::json::array();
        for (const auto& m : message)
            if (auto a = handleOne(m)) answers.push_back(std::move(*a));
        if (answers.empty()) return std::nullopt;
        return answers;
    }
    return handleOne(message);
}

// Empty text means "no answer", which ServeHTTP relies on; a real answer is a JSON array or object
// and so can't be empty. Parsing without exceptions yields a discarded value for bad input, which
// is answered with a null id because none could be read.
std::string MCPServer::HandleText(const std::string& body) {
    auto message = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (message.is_discarded()) return rpcError(nullptr, kParseError, "not JSON").dump();
    auto answer = Handle(message);
    return answer ? answer->dump() : std::string();
}

std::optional<nlohmann::json> MCPServer::handleOne(const nlohmann::json& m) {
    // The object test has to come first, because value() throws on anything that is not an object.
    if (!m.is_object() || m.value("jsonrpc", "") != "2.0")
        return rpcError(m.is_object() && m.contains("id") ? m["id"] : nlohmann::json(nullptr), kInvalidRequest,
                        "not a JSON-RPC 2.0 message");
    // The presence of an id makes a request, even when the id is null.
    const bool isRequest = m.contains("id") && m.contains("method");
    if (!m.contains("method")) return std::nullopt;  // an answer to a request we never send
    if (!m["method"].is_string()) return rpcError(m.value("id", nlohmann::json()), kInvalidRequest, "bad method");
    const std::string method = m["method"];
    if (!isRequest) return std::nullopt;  // notifications (initialized, cancelled) need nothing
    const nlohmann::json& id = m["id"];
    // Absent params, or params given as an array, become an empty object, so the lookups below
    // find nothing instead of throwing.
    const nlohmann::json params =
        m.contains("params") && m["params"].is_object() ? m["params"] : nlohmann::json::object();

    if (method == "initialize") {
        return rpcResult(id, {{"protocolVersion", negotiateVersion(params.value("protocolVersion", ""))},
                              {"capabilities", {{"tools", {{"listChanged", false}}}}},
                              {"serverInfo", {{"name", "orvane"}, {"version", shell::kAppVersion}}},
                              {"instructions",
                               "Orvane speaks text with the user's voices and transcribes audio. Call list_voices "
                               "first to find a voice's name."}});
    }
    if (method == "ping") return rpcResult(id, nlohmann::json::object());
    if (method == "tools/list") {
        nlohmann::json tools = nlohmann::json::array();
        for (const auto& t : mcpTools())
            tools.push_back({{"name", t.name}, {"description", t.description}, {"inputSchema", t.inputSchema}});
        return rpcResult(id, {{"tools", tools}});
    }
    if (method == "tools/call") {
        const std::string name = params.value("name", "");
        // An unknown name is refused here as a protocol error, before callTool runs.
        bool known = false;
        for (const auto& t : mcpTools()) known = known || t.name == name;
        if (!known) return rpcError(id, kInvalidParams, "unknown tool: " + name);
        nlohmann::json args = params.contains("arguments") && params["arguments"].is_object()
                                  ? params["arguments"]
                                  : nlohmann::json::object();
        return rpcResult(id, callTool(name, args));
    }
    return rpcError(id, kMethodNotFound, "method not found: " + method);
}

// Each branch checks its arguments, calls the API and returns a finished tool result; failures of
// the calls below come back through toolError with the text of their cause.
nlohmann::json MCPServer::callTool(const std::string& name, const nlohmann::json& args) {
    auto& deps = api_.deps();
    if (name == "list_voices") return toolJSON(voicesList(api_.voices().List()));
    if (name == "list_projects") {
        auto projects = deps.projects.ListProjects();
        if (!projects) return toolError(projects.error().message());
        return toolJSON({{"projects", *projects}});
    }
    if (name == "job_status") {
        auto status = api_.JobStatus(argText(args, "job_id"));
        if (!status) return toolError(status.error().message);
        return toolJSON(*status);
    }
    if (name == "transcribe") {
        const std::string path = argText(args, "path");
        // A relative path would be resolved against this process's working directory, which the
        // caller doesn't know.
        if (path.empty() || !fs::path(path).is_absolute()) return toolError("path must be an absolute path");
        // The engines read only the application's own folders: the file is copied into its scratch.
        if (auto s = makeDirs(api_.ScratchRoot()); !s) return toolError(s.error().message());
        // The scratch root must exist before a folder is made in it, and dir has to stay in scope
        // until Transcribe returns, since the copy lies inside it.
        auto dir = media::ScratchDir::create(api_.ScratchRoot());
        if (!dir) return toolError(dir.error().message());
        // The copy keeps its extension but not its name: "/a/talk.wav" becomes "input.wav".
        const std::string copy = joinPath(dir->path(), "input" + media::fileExtension(path));
        if (auto s = files::copyFile(path, copy, {}); !s) return toolError(s.error().message());
        auto text = api_.Transcribe(copy, argText(args, "language"));
        if (!text) return toolError(text.error().message);
        return toolJSON({{"text", std::string(trim(*text))}});
    }
    if (name == "create_script_from_text") {
        std::string project = argText(args, "project_id");
        if (project.empty()) {
            auto own = api_.APIProject();
            if (!own) return toolError(own.error().message());
            project = *own;
        }
        auto script =
            deps.scripts.CreateScript(project, argText(args, "name"), argText(args, "text"), argText(args, "format"));
        if (!script) return toolError(script.error().message());
        return toolJSON(*script);
    }
    if (name == "generate_script") {
        const std::string scriptID = argText(args, "script_id");
        // Voices are stored one speaker at a time before anything is generated. When a later entry
        // fails, the call ends without generating, but the choices stored for earlier speakers are
        // not taken back. Without a voices object the script is generated with whatever voices it
        // already has.
        if (auto v = args.find("voices"); v != args.end() && v->is_object()) {
            for (auto& [speaker, voiceName] : v->items()) {
                if (!voiceName.is_string()) return toolError("voices maps a speaker to a voice's name");
                auto voice = api_.voices().FindByName(voiceName.get<std::string>());
                if (!voice) return toolError("voice not found: " + voiceName.get<std::string>());
                // The mode is always sent, the speaker only for a "custom" voice and the
                // instruction only when there is one. A "clone" voice is turned away before
                // SetScriptVoice, so that speaker's choice stays as it was.
                nlohmann::json choice{{"mode", voice->mode}};
                if (voice->mode == "custom") choice["speaker"] = voice->speaker;
                if (!voice->instruction.empty()) choice["instruct"] = voice->instruction;
                if (voice->mode == "clone")
                    return toolError("a cloned library voice is chosen in Orvane's script view");
                if (auto s = deps.scripts.SetScriptVoice(scriptID, speaker, choice); !s)
                    return toolError(s.error().message());
            }
        }
        auto generated = deps.scripts.GenerateScript(scriptID);
        if (!generated) return toolError(generated.error().message());
        return toolJSON(*generated);
    }
    // Both tools share one path: check the arguments, queue the speech, wait for it, encode it,
    // let go of the job, write the file. They differ in where the format and the target come from,
    // and in that only speak may answer early or carry audio inline.
    if (name == "speak" || name == "speak_to_file") {
        SpeechCall call;
        call.input = argText(args, "text");
        call.voiceName = argText(args, "voice");
        std::string target;
        if (name == "speak_to_file") {
            target = argText(args, "path");
            if (target.empty() || !fs::path(target).is_absolute()) return toolError("path must be an absolute path");
            // "/tmp/a.MP3" gives "mp3". A path without an extension leaves the format empty for
            // the check below; the test for empty also keeps substr(1) from throwing.
            std::string ext = media::fileExtension(target);
            call.format = ext.empty() ? "" : lower(ext.substr(1));
        } else {
            call.format = argText(args, "format").empty() ? "mp3" : argText(args, "format");
        }
        // The format and the text are checked before queueing, so that a bad call leaves no job
        // behind.
        if (!formatInfo(call.format)) return toolError("the format is one of mp3, opus, aac, flac, wav, pcm");
        if (trim(call.input).empty()) return toolError("text is empty");
        auto queued = api_.QueueSpeech(call);
        if (!queued) return toolError(queued.error().message);
        // size() counts bytes, not characters: 1334 characters of three bytes each make 4002 and
        // are queued. speak_to_file waits however long the text is, because this call itself
        // writes the file. Detach stands in for Forget on this way out.
        if (name == "speak" && call.input.size() > kWaitChars) {
            api_.Detach(*queued);
            return toolJSON({{"job_id", queued->jobID},
                             {"status", "queued"},
                             {"note", "a long text: ask job_status until it is completed"}});
        }
        // A failed wait is carried into bytes instead of returning at once, so that Forget below
        // runs on success and failure alike.
        auto wav = api_.AwaitSpeech(*queued);
        auto bytes =
            wav ? api_.EncodeOutput(*queued, *wav, call.format) : APIResult<std::string>(std::unexpected(wav.error()));
        // The request is done with the job whatever happened.
        api_.Forget(*queued);
        if (!bytes) return toolError(bytes.error().message);
        // Only speak gets here without a target. Its file goes into api_outputs in the job's
        // project, named by the job id, as in "<job id>.mp3", so that takes of different jobs
        // don't overwrite each other.
        if (target.empty()) {
            auto dir = deps.workspace.ProjectDir(queued->projectID);
            if (!dir) return toolError(dir.error().message());
            target = joinPath(*dir, "api_outputs", queued->jobID + "." + call.format);
            if (auto s = makeDirs(joinPath(*dir, "api_outputs")); !s) return toolError(s.error().message());
        }
        if (auto s = files::writeFileAtomic(target, *bytes, 0644); !s) return toolError(s.error().message());
        nlohmann::json info{
            {"path", target}, {"job_id", queued->jobID}, {"format", call.format}, {"bytes", bytes->size()}};
        nlohmann::json content = nlohmann::json::array({textContent(info.dump())});
        // The limit, 2,097,152 bytes, applies to the encoded audio before base64, which adds a
        // third: a take right at the limit becomes about 2.8 million characters. A larger one is
        // still on disk under the path in info.
        if (name == "speak" && bytes->size() <= kInlineAudioBytes)
            content.push_back(
                {{"type", "audio"}, {"data", client::encodeBase64(*bytes)}, {"mimeType", mimeOf(call.format)}});
        return {{"content", content}, {"structuredContent", info}, {"isError", false}};
    }
    return toolError("unknown tool: " + name);
}

// A body of nothing but notifications gets 202 with no content. JSON-RPC errors travel in the body
// like any other answer; no HTTP error status is set for them here.
void MCPServer::ServeHTTP(const httplib::Request& req, httplib::Response& res) {
    std::string answer = HandleText(req.body);
    if (answer.empty()) {
        res.status = 202;
        return;
    }
    res.set_content(answer, "application/json");
}

}  // namespace orvane::api
