// The protocol loop of the MCP server: newline-delimited JSON-RPC 2.0 on two file descriptors. One
// reader takes the lines in order and answers the quick methods itself; tool calls go to a pool of
// workers, so a call that waits for the suite keeps nobody else waiting. Every answer is one line
// written whole under one lock.
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/io.h"
#include "base/json.h"
#include "base/strings.h"
#include "velocli/server/internal.h"
#include "velocli/server/tools.h"

namespace velocli::server::internal {

namespace {

// Workers is how many tool calls run at once; more wait in the queue in their order.
constexpr size_t kWorkers = 16;
constexpr size_t kQueued = 256;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

constexpr std::string_view kInstructions =
    "Velo Office document processing tools for AI Agents.\n"
    "\n"
    "Use high-level tools (velo_doc_*, velo_sheet_*, velo_ppt_*, velo_pdf_*) for common operations.\n"
    "Use legacy tools (velo_writer, velo_spreadsheet, velo_presentation) for custom JSAPI scripts.\n"
    "Element targeting via optional `target` JSON field.";

class noInput final : public base::Reader {
 public:
  base::Result<size_t> Read(std::span<char>) override { return std::unexpected(base::ErrEOF); }
};

class stderrWriter final : public base::Writer {
 public:
  base::Error Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(2, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::Errno(errno);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
};

// output is standard output: whole lines under one lock; after a failed write nothing more is
// written and the session ends.
class output {
 public:
  explicit output(int fd) : fd_(fd) {}
  void Line(std::string line) {
    line.push_back('\n');  // within the reserve of the large lines
    std::lock_guard g(mu_);
    if (broken_) return;
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broken_ = true;
        return;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  bool Broken() {
    std::lock_guard g(mu_);
    return broken_;
  }

 private:
  int fd_;
  std::mutex mu_;
  bool broken_ = false;
};

std::string idText(std::string_view raw) {
  std::string out;
  if (base::json::AppendCompact(out, raw, false)) return "null";
  return out;
}

std::string resultLine(std::string_view id, std::string_view result) {
  std::string s = R"({"jsonrpc":"2.0","id":)";
  s += id;
  s += R"(,"result":)";
  s += result;
  s += "}";
  return s;
}

std::string errorLine(std::string_view id, int code, std::string_view message) {
  base::json::Writer w(Minimal);
  w.BeginObject().Key("jsonrpc").String("2.0").Key("id").RawValue(id).Key("error").BeginObject();
  w.Key("code").Int(code).Key("message").String(message).EndObject().EndObject();
  return w.Take();
}

// message is the parts of one JSON-RPC line that the server reads (the last of a repeated key).
struct message {
  std::optional<std::string> id;  // compact
  std::optional<std::string> method;
  std::string_view params;  // raw; empty when absent
};

std::optional<std::string> textOf(std::string_view raw) {
  if (base::json::KindName(raw) != "string") return std::nullopt;
  auto s = base::json::Unquote(std::string(base::TrimSpace(raw)));
  if (!s) return std::nullopt;
  return std::move(*s);
}

struct call {
  std::string id;
  std::string name;
  std::string args;  // raw; empty when absent
  bool task = false;
};

std::string initializeResult() {
  base::json::Writer w(Minimal);
  w.BeginObject().Key("protocolVersion").String(ProtocolVersion);
  w.Key("capabilities").BeginObject().Key("tools").BeginObject().EndObject().EndObject();
  w.Key("serverInfo")
      .BeginObject()
      .Key("name")
      .String(ServerName)
      .Key("version")
      .String(ServerVersion)
      .EndObject();
  w.Key("instructions").String(kInstructions).EndObject();
  return w.Take();
}

const std::string& listResult() {
  static const std::string text = [] {
    std::vector<const Tool*> sorted;
    for (const auto& t : tool_router()) sorted.push_back(&t);
    std::sort(sorted.begin(), sorted.end(), [](const Tool* a, const Tool* b) { return a->name < b->name; });
    base::json::Writer w(Minimal);
    w.BeginObject().Key("tools").BeginArray();
    for (const Tool* t : sorted) {
      w.BeginObject().Key("name").String(t->name).Key("description").String(t->description);
      w.Key("inputSchema").RawValue(t->input_schema).EndObject();
    }
    w.EndArray().EndObject();
    return w.Take();
  }();
  return text;
}

// callLine is the whole answer line of a call, built in one string: a tool's text may be large.
std::string callLine(std::string_view id, const ToolOutcome& o) {
  std::string s;
  s.reserve(o.text.size() + o.text.size() / 8 + 128);
  s += R"({"jsonrpc":"2.0","id":)";
  s += id;
  s += R"(,"result":{"content":[{"type":"text","text":)";
  base::json::AppendString(s, o.text, base::json::Escaping::Minimal);
  s += R"(}],"isError":)";
  s += o.is_error ? "true" : "false";
  s += "}}";
  return s;
}

class session {
 public:
  session(const base::Context& ctx, const VeloCliServer& server, int out)
      : ctx_(ctx), server_(server), out_(out), calls_(kQueued) {}

  void Run(int in) {
    std::vector<std::jthread> workers;
    for (size_t i = 0; i < kWorkers; ++i) workers.emplace_back([this] { work(); });
    read(in);
    calls_.Close();
    for (auto& w : workers) w.join();
  }

 private:
  void read(int in) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      if (ctx_.Err() || out_.Broken()) return;
      const ssize_t n = ::read(in, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        line(std::string_view(buf).substr(start, nl - start));
      }
      buf.erase(0, start);
    }
    if (!base::TrimSpace(buf).empty()) line(buf);  // a last line without its line feed
  }

  void line(std::string_view text) {
    text = base::TrimSpace(text);
    if (text.empty()) return;
    auto members = base::json::Members(text);
    if (!members) {
      if (base::json::Valid(text)) {
        out_.Line(errorLine("null", kParseError, "Parse error"));
      } else {
        out_.Line(errorLine("null", kInvalidRequest, "Invalid Request"));
      }
      return;
    }
    message m;
    for (const auto& [key, value] : *members) {
      if (key == "id") {
        m.id = base::json::KindName(value) == "null" ? std::nullopt : std::optional(idText(value));
      } else if (key == "method") {
        m.method = textOf(value);
      } else if (key == "params") {
        m.params = value;
      }
    }
    if (!m.method) return;  // an answer to a request of ours: the server sends none
    if (!m.id) {
      notification(*m.method, m.params);
      return;
    }
    request(*m.id, *m.method, m.params);
  }

  void notification(std::string_view method, std::string_view params) {
    if (method != "notifications/cancelled" || params.empty()) return;
    auto members = base::json::Members(params);
    if (!members) return;
    for (const auto& [key, value] : *members) {
      if (key == "requestId") {
        std::lock_guard g(mu_);
        if (std::string rid = idText(value); inflight_.contains(rid)) cancelled_.insert(std::move(rid));
      }
    }
  }

  void request(const std::string& id, std::string_view method, std::string_view params) {
    if (method == "initialize") return out_.Line(resultLine(id, initializeResult()));
    if (method == "ping") return out_.Line(resultLine(id, "{}"));
    if (method == "tools/list") return out_.Line(resultLine(id, listResult()));
    if (method == "prompts/list") return out_.Line(resultLine(id, R"({"prompts":[]})"));
    if (method == "resources/list") return out_.Line(resultLine(id, R"({"resources":[]})"));
    if (method == "resources/templates/list") return out_.Line(resultLine(id, R"({"resourceTemplates":[]})"));
    if (method == "completion/complete") return out_.Line(resultLine(id, R"({"completion":{"values":[]}})"));
    if (method != "tools/call") return out_.Line(errorLine(id, kMethodNotFound, "Method not found"));

    call c{.id = id};
    bool named = false;
    if (!params.empty() && base::json::KindName(params) != "null") {
      auto members = base::json::Members(params);
      if (!members) return out_.Line(errorLine(id, kInvalidParams, "invalid params: expected an object"));
      for (const auto& [key, value] : *members) {
        if (key == "name") {
          auto name = textOf(value);
          if (!name) return out_.Line(errorLine(id, kInvalidParams, "invalid params: name must be a string"));
          c.name = std::move(*name);
          named = true;
        } else if (key == "arguments") {
          c.args = std::string(value);
        } else if (key == "task") {
          c.task = base::json::KindName(value) != "null";
        }
      }
    }
    if (!named) return out_.Line(errorLine(id, kInvalidParams, "invalid params: missing field `name`"));
    {
      std::lock_guard g(mu_);
      inflight_.insert(id);
    }
    if (calls_.Send(ctx_, std::move(c))) return;  // the session is ending
  }

  void work() {
    for (;;) {
      auto c = calls_.Recv(ctx_);
      if (!c) return;
      std::string line = answer(*c);
      {
        std::lock_guard g(mu_);
        inflight_.erase(c->id);
        if (cancelled_.erase(c->id)) continue;  // the client gave the call up: no answer
      }
      out_.Line(std::move(line));
    }
  }

  std::string answer(const call& c) {
    const Tool* tool = get_tool(c.name);
    if (!tool) return errorLine(c.id, kInvalidParams, "tool not found");
    if (c.task) return errorLine(c.id, kInvalidParams, "Tool does not support task-based invocation");
    auto outcome = tool->handler(ctx_, server_, c.args);
    if (!outcome)
      return errorLine(c.id, kInvalidParams, "failed to deserialize parameters: " + outcome.error());
    return callLine(c.id, *outcome);
  }

  const base::Context& ctx_;
  const VeloCliServer& server_;
  output out_;
  base::Chan<call> calls_;
  std::mutex mu_;
  std::set<std::string> inflight_;   // calls taken and not yet answered
  std::set<std::string> cancelled_;  // of those, the ones the client gave up
};

}  // namespace

auth::AuthStreams ServerTerminal() {
  static noInput in;
  static stderrWriter err;
  return {.In = &in, .Err = &err};
}

void Serve(const base::Context& ctx, const VeloCliServer& server, int in, int out) {
  session s(ctx, server, out);
  s.Run(in);
}

}  // namespace velocli::server::internal
