#include "quillo/core/connectors/mcp_client.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "adk/sandbox/pty/watcher.h"

namespace quillo::core::connectors {

const base::Error ErrMCPSessionClosed = base::New("mcp session is closed");

bool SupportedMCPProtocolVersion(std::string_view version) {
  return version == "2025-11-25" || version == "2025-06-18" || version == "2025-03-26" ||
         version == "2024-11-05";
}

namespace {

struct rpcErrorRecord {
  int64_t Code = 0;
  std::string Message;
  static constexpr std::string_view kRecordName = "jsonrpcError";
  static constexpr std::string_view kRecordPackage = "mcp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("message", s.Message);
  }
};

struct implementationRecord {
  std::string Name;
  std::string Version;
  static constexpr std::string_view kRecordName = "Implementation";
  static constexpr std::string_view kRecordPackage = "mcp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("version", s.Version);
  }
};

struct initializeResult {
  std::string ProtocolVersion;
  std::optional<implementationRecord> ServerInfo;
  static constexpr std::string_view kRecordName = "InitializeResult";
  static constexpr std::string_view kRecordPackage = "mcp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("protocolVersion", s.ProtocolVersion);
    v("serverInfo", s.ServerInfo);
  }
};

struct toolRecord {
  std::string Name;
  std::string Description;
  std::string InputSchema;
  static constexpr std::string_view kRecordName = "Tool";
  static constexpr std::string_view kRecordPackage = "mcp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("description", s.Description);
    v("inputSchema", s.InputSchema, base::record::Raw);
  }
};

struct listToolsResult {
  std::vector<toolRecord> Tools;
  std::string NextCursor;
  static constexpr std::string_view kRecordName = "ListToolsResult";
  static constexpr std::string_view kRecordPackage = "mcp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("tools", s.Tools);
    v("nextCursor", s.NextCursor);
  }
};

struct resourceRecord {
  std::string URI;
  std::string MIMEType;
  std::string Text;
  std::string Blob;
  static constexpr std::string_view kRecordName = "ResourceContents";
  static constexpr std::string_view kRecordPackage = "mcp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("uri", s.URI);
    v("mimeType", s.MIMEType);
    v("text", s.Text);
    v("blob", s.Blob);
  }
};

struct contentRecord {
  std::string Type;
  std::string Text;
  std::string Data;
  std::string MIMEType;
  std::string URI;
  std::optional<resourceRecord> Resource;
  static constexpr std::string_view kRecordName = "Content";
  static constexpr std::string_view kRecordPackage = "mcp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("text", s.Text);
    v("data", s.Data);
    v("mimeType", s.MIMEType);
    v("uri", s.URI);
    v("resource", s.Resource);
  }
};

struct callToolResult {
  std::vector<contentRecord> Content;
  bool IsError = false;
  static constexpr std::string_view kRecordName = "CallToolResult";
  static constexpr std::string_view kRecordPackage = "mcp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("content", s.Content);
    v("isError", s.IsError);
  }
};

ContentItem contentItemOf(contentRecord c) {
  ContentItem item{.Type = c.Type, .Text = std::move(c.Text), .MIMEType = std::move(c.MIMEType)};
  if (c.Type == "image" || c.Type == "audio") {
    item.Blob = std::move(c.Data);
  } else if (c.Type == "resource" && c.Resource) {
    item.URI = std::move(c.Resource->URI);
    item.MIMEType = std::move(c.Resource->MIMEType);
    item.Text = std::move(c.Resource->Text);
    item.Blob = std::move(c.Resource->Blob);
  } else if (c.Type == "resource_link") {
    // A link to a resource the server did not embed: kept as a resource whose text is the link.
    item.Type = "resource";
    item.URI = c.URI;
    item.Text = std::move(c.URI);
  }
  return item;
}

std::optional<int64_t> integerID(std::string_view raw) {
  int64_t id = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), id);
  if (ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  return id;
}

std::string requestText(int64_t id, std::string_view method, std::string_view params) {
  base::json::Writer w;
  w.BeginObject().Key("jsonrpc").String("2.0").Key("id").Int(id).Key("method").String(method);
  if (!params.empty()) w.Key("params").RawValue(params);
  w.EndObject();
  return w.Take();
}

}  // namespace

MCPClientSession::MCPClientSession(std::unique_ptr<MCPTransport> transport, base::Context life,
                                   base::CancelFunc endLife)
    : transport_(std::move(transport)), answers_(life), life_(std::move(life)), endLife_(std::move(endLife)) {}

MCPClientSession::~MCPClientSession() { (void)Close(); }  // a destructor cannot report it

base::Result<std::unique_ptr<MCPClientSession>> MCPClientSession::Connect(
    const base::Context& ctx, std::unique_ptr<MCPTransport> transport, const MCPImplementation& client,
    std::string protocolVersion) {
  if (!transport) return std::unexpected(base::New("mcp: no transport"));
  auto [life, endLife] = base::WithCancel(base::WithoutCancel(ctx));
  std::unique_ptr<MCPClientSession> s(new MCPClientSession(std::move(transport), life, endLife));
  MCPClientSession* self = s.get();
  if (auto err = s->transport_->Start([self](std::string_view m) { self->deliver(m); },
                                      [self](base::Error cause) { self->ended(std::move(cause)); })) {
    return std::unexpected(err);
  }
  if (protocolVersion.empty()) protocolVersion = std::string(DefaultMCPProtocolVersion);
  base::json::Writer params;
  params.BeginObject()
      .Key("protocolVersion")
      .String(protocolVersion)
      .Key("capabilities")
      .BeginObject()
      .EndObject()
      .Key("clientInfo")
      .BeginObject()
      .Key("name")
      .String(client.Name)
      .Key("version")
      .String(client.Version)
      .EndObject()
      .EndObject();
  auto raw = s->Request(ctx, "initialize", params.str());
  if (!raw) return std::unexpected(raw.error());
  auto init = base::record::Decode<initializeResult>(*raw);
  if (!init) return std::unexpected(base::Errorf("decode initialize result: %w", init.error()));
  if (!SupportedMCPProtocolVersion(init->ProtocolVersion)) {
    return std::unexpected(base::Errorf("unsupported protocol version %q", init->ProtocolVersion));
  }
  s->protocolVersion_ = init->ProtocolVersion;
  s->transport_->SetProtocolVersion(s->protocolVersion_);
  if (auto err = s->notify(ctx, "notifications/initialized", "")) return std::unexpected(err);
  return s;
}

base::Result<std::string> MCPClientSession::Request(const base::Context& ctx, std::string_view method,
                                                    std::string_view params) {
  const int64_t id = ++nextID_;
  base::Chan<reply> slot(1);
  {
    std::lock_guard g(mu_);
    if (closed_) return std::unexpected(base::Errorf("calling %q: %w", method, ErrMCPSessionClosed));
    if (ended_) return std::unexpected(base::Errorf("calling %q: %w", method, ended_));
    pending_.emplace(id, slot);
  }
  auto forget = [&] {
    std::lock_guard g(mu_);
    pending_.erase(id);
  };
  if (auto err = transport_->Send(ctx, requestText(id, method, params))) {
    forget();
    return std::unexpected(base::Errorf("calling %q: %w", method, err));
  }
  auto got = slot.Recv(ctx);
  if (!got) {
    forget();
    if (auto err = ctx.Err()) {
      // The server may stop working on it; whether the notice arrives changes nothing here.
      if (method != "initialize") {
        base::json::Writer w;
        w.BeginObject().Key("requestId").Int(id).Key("reason").String(err.Text()).EndObject();
        auto [nctx, cancel] = base::WithTimeout(life_, std::chrono::seconds(2));
        (void)notify(nctx, "notifications/cancelled", w.str());
        cancel();
      }
      return std::unexpected(base::Errorf("calling %q: %w", method, err));
    }
    return std::unexpected(base::Errorf("calling %q: %w", method, got.error()));
  }
  if (got->Err) return std::unexpected(base::Errorf("calling %q: %w", method, got->Err));
  return std::move(got->Result);
}

base::Error MCPClientSession::notify(const base::Context& ctx, std::string_view method,
                                     std::string_view params) {
  base::json::Writer w;
  w.BeginObject().Key("jsonrpc").String("2.0").Key("method").String(method);
  if (!params.empty()) w.Key("params").RawValue(params);
  w.EndObject();
  if (auto err = transport_->Send(ctx, w.Take())) return base::Errorf("sending %q: %w", method, err);
  return {};
}

void MCPClientSession::deliver(std::string_view message) {
  auto m = base::record::Decode<internal::RPCMessage>(message);
  if (!m) return;  // not a JSON-RPC message: nothing waits for it
  if (!m->Method.empty()) {
    if (m->ID.empty() || m->ID == "null") return;  // notifications need no answer
    // Answered before the next message is read, but never by the process loop, which waits on no
    // child's input: from there the answer goes to the pool.
    if (!adk::sandbox::pty::ProcessWatcher::Default().OnLoop()) return answerServer(m->ID, m->Method);
    (void)answers_.Go([this, id = std::move(m->ID), method = std::move(m->Method)] { answerServer(id, method); });
    return;
  }
  auto id = integerID(m->ID);
  if (!id) return;
  base::Chan<reply> slot;
  {
    std::lock_guard g(mu_);
    auto it = pending_.find(*id);
    if (it == pending_.end()) return;  // its caller gave up
    slot = it->second;
    pending_.erase(it);
  }
  if (!m->Error.empty() && m->Error != "null") {
    auto e = base::record::Decode<rpcErrorRecord>(m->Error);
    base::Error err = e ? base::Error(std::make_shared<MCPRPCError>(e->Code, e->Message))
                        : base::Errorf("decode error of the answer: %w", e.error());
    (void)slot.TrySend(reply{.Err = std::move(err)});
  } else {
    (void)slot.TrySend(reply{.Result = m->Result.empty() ? std::string("null") : std::move(m->Result)});
  }
}

void MCPClientSession::answerServer(std::string_view rawID, std::string_view method) {
  base::json::Writer w;
  w.BeginObject().Key("jsonrpc").String("2.0").Key("id").RawValue(rawID);
  if (method == "ping") {
    w.Key("result").BeginObject().EndObject();
  } else {
    w.Key("error")
        .BeginObject()
        .Key("code")
        .Int(-32601)
        .Key("message")
        .String("Method not found")
        .EndObject();
  }
  w.EndObject();
  (void)transport_->Send(life_, w.Take());  // an answer the server cannot take changes nothing here
}

void MCPClientSession::ended(base::Error cause) {
  std::map<int64_t, base::Chan<reply>> waiting;
  base::Error err = base::Is(cause, base::ErrEOF) ? base::New("connection closed")
                                                  : base::Errorf("connection closed: %w", cause);
  {
    std::lock_guard g(mu_);
    if (!ended_) ended_ = err;
    waiting.swap(pending_);
  }
  for (auto& [_, slot] : waiting) (void)slot.TrySend(reply{.Err = err});
}

base::Result<std::vector<ToolInfo>> MCPClientSession::ListTools(const base::Context& ctx) {
  std::vector<ToolInfo> out;
  std::string cursor;
  for (;;) {
    std::string params;
    if (!cursor.empty()) {
      base::json::Writer w;
      w.BeginObject().Key("cursor").String(cursor).EndObject();
      params = w.Take();
    } else {
      params = "{}";
    }
    auto raw = Request(ctx, "tools/list", params);
    if (!raw) return std::unexpected(raw.error());
    auto page = base::record::Decode<listToolsResult>(*raw);
    if (!page) return std::unexpected(base::Errorf("decode tools/list result: %w", page.error()));
    for (auto& t : page->Tools) {
      out.push_back(ToolInfo{.Name = std::move(t.Name),
                             .Description = std::move(t.Description),
                             .InputSchema = std::move(t.InputSchema)});
    }
    // A server that hands back the cursor it was given would page forever.
    if (page->NextCursor.empty() || page->NextCursor == cursor) break;
    cursor = std::move(page->NextCursor);
  }
  return out;
}

base::Result<CallToolResult> MCPClientSession::CallTool(const base::Context& ctx, const std::string& name,
                                                        const nlohmann::json& arguments) {
  base::json::Writer w;
  w.BeginObject().Key("name").String(name).Key("arguments");
  if (arguments.is_object()) {
    w.Value(arguments);
  } else {
    w.BeginObject().EndObject();
  }
  w.EndObject();
  auto raw = Request(ctx, "tools/call", w.str());
  if (!raw) return std::unexpected(raw.error());
  auto got = base::record::Decode<callToolResult>(*raw);
  if (!got) return std::unexpected(base::Errorf("decode tools/call result: %w", got.error()));
  CallToolResult out{.IsError = got->IsError};
  out.Content.reserve(got->Content.size());
  for (auto& c : got->Content) out.Content.push_back(contentItemOf(std::move(c)));
  return out;
}

base::Error MCPClientSession::Ping(const base::Context& ctx) {
  auto raw = Request(ctx, "ping", "{}");
  return raw ? base::Error() : raw.error();
}

base::Error MCPClientSession::Close() {
  {
    std::lock_guard g(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  base::Error err = transport_->Close();
  answers_.Close();  // an answer under way finds the transport closed
  endLife_();
  ended(ErrMCPSessionClosed);
  return err;
}

// ---- newline-delimited streams

namespace {

// lineSplitter cuts a stream into its lines and hands each that is not blank to deliver.
class lineSplitter {
 public:
  // feed takes the next chunk; an error when a line grew past the limit.
  base::Error feed(std::string_view chunk, const MCPTransport::Deliver& deliver) {
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line_.append(chunk);
        break;
      }
      line_.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (!base::TrimSpace(line_).empty()) deliver(line_);
      line_.clear();
    }
    if (line_.size() > MaxMCPMessageBytes)
      return base::Errorf("message longer than %d bytes", int64_t(MaxMCPMessageBytes));
    return {};
  }
  // finish hands on a last line without its line feed.
  void finish(const MCPTransport::Deliver& deliver) {
    if (!base::TrimSpace(line_).empty()) deliver(line_);
    line_.clear();
  }

 private:
  std::string line_;
};

class streamTransport final : public MCPTransport {
 public:
  streamTransport(std::unique_ptr<base::Reader> in, std::shared_ptr<base::Writer> out,
                  std::function<base::Error()> closeOut, std::function<void()> stopReading, adk::sandbox::pty::ReadyReader* ready)
      : in_(std::move(in)),
        out_(std::move(out)),
        closeOut_(std::move(closeOut)),
        stopReading_(std::move(stopReading)),
        ready_(ready) {}
  ~streamTransport() override { (void)Close(); }  // a destructor cannot report it

  base::Error Start(Deliver deliver, Ended ended) override {
    deliver_ = std::move(deliver);
    ended_ = std::move(ended);
    if (!ready_) return base::Errorf("mcp stream: the server's output is not readable on the process loop");
    watch_ = adk::sandbox::pty::ProcessWatcher::Default().Watch(ready_->Fd(), [this] { return pump(); });
    if (watch_ == 0) return base::Errorf("mcp stream: the process loop cannot watch the server's output");
    return {};
  }

  base::Error Send(const base::Context& ctx, std::string message) override {
    if (auto err = ctx.Err()) return err;
    message.push_back('\n');
    std::lock_guard g(writeMu_);
    if (closed_) return ErrMCPSessionClosed;
    return out_->Write(message);
  }

  base::Error Close() override {
    {
      std::lock_guard g(writeMu_);
      if (closed_) return closeErr_;
      closed_ = true;
      if (closeOut_) closeErr_ = closeOut_();
    }
    if (watch_ != 0) {
      // Once the watch is gone nothing reads any more: a stream not at its end yet ends here.
      adk::sandbox::pty::ProcessWatcher::Default().Unwatch(watch_);
      end(base::ErrClosed, true);
    }
    if (stopReading_) stopReading_();
    return closeErr_;
  }

 private:
  // pump reads what the stream holds now, on the loop; false once it ended. It reads until the
  // stream holds nothing more: what the reader took from the pipe and keeps would not wake the
  // loop again.
  bool pump() {
    char buf[65536];
    for (;;) {
      auto n = ready_->ReadReady(buf);
      if (!n) {
        end(n.error(), true);
        return false;
      }
      if (*n == 0) return true;
      if (auto err = lines_.feed(std::string_view(buf, *n), deliver_)) {
        end(err, false);
        return false;
      }
    }
  }
  // end tells the session why the stream ended, once; at the stream's own end (not a line past
  // the limit) a last line without its line feed is delivered first.
  void end(base::Error cause, bool flush) {
    if (endedOnce_.exchange(true)) return;
    if (flush) lines_.finish(deliver_);
    ended_(std::move(cause));
  }

  const std::unique_ptr<base::Reader> in_;  // owns what ready_ reads
  const std::shared_ptr<base::Writer> out_;
  const std::function<base::Error()> closeOut_;
  const std::function<void()> stopReading_;
  adk::sandbox::pty::ReadyReader* const ready_;
  Deliver deliver_;
  Ended ended_;
  lineSplitter lines_;  // on the loop's watch
  std::atomic<bool> endedOnce_{false};
  adk::sandbox::pty::ProcessWatcher::Handle watch_ = 0;
  std::mutex writeMu_;
  bool closed_ = false;
  base::Error closeErr_;
};

}  // namespace

std::unique_ptr<MCPTransport> NewMCPStreamTransport(std::unique_ptr<base::Reader> in,
                                                    std::shared_ptr<base::Writer> out,
                                                    std::function<base::Error()> closeOut,
                                                    std::function<void()> stopReading, adk::sandbox::pty::ReadyReader* ready) {
  return std::make_unique<streamTransport>(std::move(in), std::move(out), std::move(closeOut),
                                           std::move(stopReading), ready);
}

}  // namespace quillo::core::connectors
