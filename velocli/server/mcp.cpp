// The protocol loop of the MCP server: newline-delimited JSON-RPC 2.0 on two file descriptors. One
// reader takes the lines in order and answers the quick methods itself; tool calls go to a pool of
// workers, so a call that waits for the suite keeps nobody else waiting. Every answer is one line
// written whole under one lock.
//
// A line is at most as long as a reply line of the suite (bridge::MaxLineBytes): a longer one is
// not kept but followed to its end for its id, answered -32600, and the session goes on. Each byte
// read is looked at once for the line feed. A call runs under a context of its own, which the
// client's notifications/cancelled ends: its suite process is killed, and its worker takes the
// next call.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/fmt.h"
#include "base/io.h"
#include "base/json.h"
#include "base/strings.h"
#include "velocli/bridge/bridge.h"
#include "velocli/server/internal.h"
#include "velocli/server/tools.h"

namespace velocli::server::internal {

namespace {

// Workers is how many tool calls run at once; more wait in the queue in their order.
constexpr size_t kWorkers = 16;
constexpr size_t kQueued = 256;

// kMaxLine caps a request line before its line feed, as a reply line of the suite is capped.
constexpr size_t kMaxLine = bridge::MaxLineBytes;
// A line is gathered in blocks of this size: a long one is put together once, at its end, each
// block let go as it is copied.
constexpr size_t kBlock = size_t{1} << 20;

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
  base::Error Write(std::string_view data) override { return base::WriteFull(2, data); }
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
    if (base::WriteFull(fd_, line)) broken_ = true;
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

// callState is what the reader and the worker of one call share: the call's context, which a
// cancellation ends, and whether the client gave the call up.
struct callState {
  base::Context ctx;
  base::CancelFunc cancel;
  bool cancelled = false;  // guarded by the session's lock
};

struct call {
  std::string id;
  std::string name;
  std::string line;  // the request's line, which holds the arguments until they are decoded
  size_t argsAt = 0, argsSize = 0;  // where the raw arguments are in line; none when absent
  bool task = false;
  std::shared_ptr<callState> state;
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
  // read takes the lines from in until its end. The bytes of the line being read are kept in blocks
  // (held), put together once at its end; a line over the cap is let go and only followed for its
  // id.
  void read(int in) {
    std::vector<std::string> held;
    size_t heldBytes = 0;
    bool overlong = false;
    base::json::StreamedMember skipped("id");
    auto keep = [&](std::string_view piece) {
      if (overlong) return skipped.Feed(piece);
      if (heldBytes + piece.size() > kMaxLine) {
        overlong = true;
        for (auto& b : held) {
          skipped.Feed(b);
          std::string().swap(b);
        }
        held.clear();
        heldBytes = 0;
        return skipped.Feed(piece);
      }
      heldBytes += piece.size();
      while (!piece.empty()) {
        if (held.empty() || held.back().size() == kBlock) {
          held.emplace_back();
          held.back().reserve(std::min(kBlock, std::max<size_t>(piece.size(), 4096)));
        }
        std::string& b = held.back();
        const size_t n = std::min(piece.size(), kBlock - b.size());
        if (b.capacity() < b.size() + n) b.reserve(kBlock);
        b.append(piece.substr(0, n));
        piece.remove_prefix(n);
      }
    };
    auto endLine = [&] {
      if (overlong) {
        // The id as an answer carries it: compact, or null when there is none.
        const std::string id = skipped.Value() ? idText(*skipped.Value()) : "null";
        out_.Line(errorLine(id, kInvalidRequest, base::Sprintf("request line exceeds %d bytes", kMaxLine)));
        overlong = false;
        skipped = base::json::StreamedMember("id");
        return;
      }
      std::string whole;
      if (held.size() == 1) {
        whole = std::move(held[0]);
        if (whole.capacity() > whole.size() + whole.size() / 4 + 4096) whole.shrink_to_fit();
      } else {
        whole.reserve(heldBytes);
        for (auto& b : held) {
          whole += b;
          std::string().swap(b);
        }
      }
      held.clear();
      heldBytes = 0;
      line(std::move(whole));
    };

    char chunk[65536];
    for (;;) {
      if (ctx_.Err() || out_.Broken()) return;
      const ssize_t n = ::read(in, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view rest(chunk, static_cast<size_t>(n));
      while (!rest.empty()) {
        const void* nl = std::memchr(rest.data(), '\n', rest.size());
        if (!nl) {
          keep(rest);
          break;
        }
        const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - rest.data());
        keep(rest.substr(0, at));
        endLine();
        rest.remove_prefix(at + 1);
      }
    }
    if (overlong || heldBytes > 0) endLine();  // a last line without its line feed
  }

  void line(std::string owned) {
    const std::string_view text = base::TrimSpace(owned);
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
    request(*m.id, *m.method, m.params, owned);
  }

  void notification(std::string_view method, std::string_view params) {
    if (method != "notifications/cancelled" || params.empty()) return;
    auto members = base::json::Members(params);
    if (!members) return;
    for (const auto& [key, value] : *members) {
      if (key != "requestId") continue;
      std::vector<base::CancelFunc> cancels;
      {
        std::lock_guard g(mu_);
        auto [from, to] = inflight_.equal_range(idText(value));
        for (auto it = from; it != to; ++it) {
          it->second->cancelled = true;
          cancels.push_back(it->second->cancel);
        }
      }
      // The call's context ends: its suite process is killed, and its worker is free again.
      for (auto& cancel : cancels) cancel();
    }
  }

  // request answers a method; a tools/call takes line, which params is a part of, to the workers.
  void request(const std::string& id, std::string_view method, std::string_view params, std::string& line) {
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
          c.argsAt = static_cast<size_t>(value.data() - line.data());
          c.argsSize = value.size();
        } else if (key == "task") {
          c.task = base::json::KindName(value) != "null";
        }
      }
    }
    if (!named) return out_.Line(errorLine(id, kInvalidParams, "invalid params: missing field `name`"));
    // The arguments stay where they are: the call takes the line that holds them.
    c.line = std::move(line);
    auto [callCtx, cancel] = base::WithCancel(ctx_);
    c.state = std::make_shared<callState>(callState{.ctx = std::move(callCtx), .cancel = std::move(cancel)});
    {
      std::lock_guard g(mu_);
      inflight_.emplace(id, c.state);
    }
    if (calls_.Send(ctx_, std::move(c))) return;  // the session is ending
  }

  void work() {
    for (;;) {
      auto c = calls_.Recv(ctx_);
      if (!c) return;
      // A call given up while it waited is not run.
      std::optional<std::string> line;
      if (!c->state->ctx.Err()) line = answer(*c);
      bool cancelled = false;
      {
        std::lock_guard g(mu_);
        auto [from, to] = inflight_.equal_range(c->id);
        for (auto it = from; it != to; ++it) {
          if (it->second == c->state) {
            inflight_.erase(it);
            break;
          }
        }
        cancelled = c->state->cancelled;
      }
      c->state->cancel();  // the call's context is done with
      if (cancelled || !line) continue;  // the client gave the call up: no answer
      out_.Line(std::move(*line));
    }
  }

  std::string answer(call& c) {
    const Tool* tool = get_tool(c.name);
    if (!tool) return errorLine(c.id, kInvalidParams, "tool not found");
    if (c.task) return errorLine(c.id, kInvalidParams, "Tool does not support task-based invocation");
    CallArguments args{.text = std::string_view(c.line).substr(c.argsAt, c.argsSize), .holder = &c.line};
    auto outcome = tool->handler(c.state->ctx, server_, args);
    if (!outcome)
      return errorLine(c.id, kInvalidParams, "failed to deserialize parameters: " + outcome.error());
    return callLine(c.id, *outcome);
  }

  const base::Context& ctx_;
  const VeloCliServer& server_;
  output out_;
  base::Chan<call> calls_;
  std::mutex mu_;
  // The calls taken and not yet answered, by id.
  std::multimap<std::string, std::shared_ptr<callState>> inflight_;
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
