#include "quillo/core/connectors/http_connector.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/url.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/pkg/sse/sse.h"

namespace quillo::core::connectors {

namespace httpclient = rer_over::pkg::httpclient;

namespace {

// answers reports whether message is the response to the request whose id is id.
bool answers(std::string_view message, const std::string& id) {
  if (id.empty()) return false;
  auto m = base::record::Decode<internal::RPCMessage>(message);
  return m && m->IsResponse() && m->ID == id;
}

std::string snippet(std::string s) {
  if (s.size() > 512) s.resize(512);
  return std::string(base::TrimSpace(s));
}

class httpTransport final : public MCPTransport {
 public:
  httpTransport(const base::Context& life, MCPHTTPOptions o) : life_(life), o_(std::move(o)) {}

  base::Error Start(Deliver deliver, Ended ended) override {
    deliver_ = std::move(deliver);
    ended_ = std::move(ended);
    return {};
  }

  void SetProtocolVersion(std::string v) override {
    std::lock_guard g(mu_);
    protocolVersion_ = std::move(v);
  }

  base::Error Send(const base::Context& ctx, std::string message) override {
    {
      std::lock_guard g(mu_);
      if (closed_) return ErrMCPSessionClosed;
    }
    std::string id;
    if (auto m = base::record::Decode<internal::RPCMessage>(message); m && !m->Method.empty()) id = m->ID;
    auto resp = post(ctx, std::move(message));
    if (!resp) return resp.error();
    const int status = resp->StatusCode;
    if (status == 202 || status == 204) return {};
    if (status < 200 || status > 299) {
      auto body = base::ReadAll(*resp->Body, 4096);
      return base::Errorf("POST %s: HTTP %d: %s", EndpointForLog(o_.Endpoint), status,
                          snippet(body ? *body : std::string()));
    }
    const std::string type = base::ToLower(resp->Headers.Get("Content-Type"));
    if (type.find("text/event-stream") != std::string::npos) return readEvents(std::move(*resp), id);
    auto body = base::ReadAll(*resp->Body, MaxMCPMessageBytes);
    if (!body) return body.error();
    if (body->size() > MaxMCPMessageBytes)
      return base::Errorf("POST %s: answer longer than %d bytes", EndpointForLog(o_.Endpoint),
                          int64_t(MaxMCPMessageBytes));
    if (base::TrimSpace(*body).empty()) return {};
    return deliverDocument(*body);
  }

  base::Error Close() override {
    std::string session;
    {
      std::lock_guard g(mu_);
      if (closed_) return {};
      closed_ = true;
      session = sessionID_;
    }
    if (session.empty()) return {};
    // The server may drop the session now; one that cannot be reached keeps it until it expires.
    auto [ctx, cancel] = base::WithTimeout(life_, std::chrono::seconds(5));
    auto req = newRequest(ctx, "DELETE", "");
    if (req) {
      auto resp = o_.Client->Do(std::move(*req));
      (void)resp;
    }
    cancel();
    return {};
  }

 private:
  base::Result<httpclient::Request> newRequest(const base::Context& ctx, std::string_view method,
                                               std::string body) {
    auto u = base::ParseURL(o_.Endpoint);
    if (!u) return std::unexpected(u.error());
    if (!o_.Query.empty()) {
      std::string query;
      for (const auto& part : base::Split(u->raw_query, "&")) {
        if (part.empty()) continue;
        const std::string key(part.substr(0, part.find('=')));
        bool replaced = false;
        for (const auto& [k, _] : o_.Query) replaced |= base::QueryEscape(k) == key;
        if (replaced) continue;
        if (!query.empty()) query += "&";
        query += part;
      }
      for (const auto& [k, v] : o_.Query) {
        if (!query.empty()) query += "&";
        query += base::QueryEscape(k) + "=" + base::QueryEscape(v);
      }
      u->raw_query = std::move(query);
    }
    auto req = httpclient::NewRequest(ctx, method, u->String(), std::move(body));
    if (!req) return req;
    for (const auto& [k, v] : o_.Headers) req->Headers.Set(k, v);
    std::lock_guard g(mu_);
    if (!sessionID_.empty()) req->Headers.Set("Mcp-Session-Id", sessionID_);
    if (!protocolVersion_.empty()) req->Headers.Set("MCP-Protocol-Version", protocolVersion_);
    if (!cookies_.empty()) {
      std::string cookie;
      for (const auto& [name, value] : cookies_) {
        if (!cookie.empty()) cookie += "; ";
        cookie += name + "=" + value;
      }
      req->Headers.Set("Cookie", cookie);
    }
    return req;
  }

  base::Result<httpclient::Response> post(const base::Context& ctx, std::string message) {
    auto req = newRequest(ctx, "POST", std::move(message));
    if (!req) return std::unexpected(req.error());
    req->Headers.Set("Content-Type", "application/json");
    req->Headers.Set("Accept", "application/json, text/event-stream");
    auto resp = o_.Client->Do(std::move(*req));
    if (!resp) return resp;
    keep(*resp);
    return resp;
  }

  // keep takes the session id and the cookies the server set.
  void keep(const httpclient::Response& resp) {
    std::lock_guard g(mu_);
    if (std::string id = resp.Headers.Get("Mcp-Session-Id"); !id.empty()) sessionID_ = id;
    for (const std::string& set : resp.Headers.Values("Set-Cookie")) {
      auto parts = base::Split(set, ";");
      if (parts.empty()) continue;
      const std::string_view pair = base::TrimSpace(parts[0]);
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      const std::string name(base::TrimSpace(pair.substr(0, eq)));
      bool expired = false;
      for (size_t i = 1; i < parts.size(); ++i) {
        const std::string attr = base::ToLower(base::TrimSpace(parts[i]));
        if (attr.rfind("max-age=", 0) == 0 && (attr.substr(8) == "0" || attr[8] == '-')) expired = true;
      }
      if (expired) {
        cookies_.erase(name);
      } else {
        cookies_[name] = std::string(base::TrimSpace(pair.substr(eq + 1)));
      }
    }
  }

  base::Error deliverDocument(std::string_view body) {
    const std::string_view text = base::TrimSpace(body);
    if (!text.empty() && text.front() == '[') {
      // A batch: each member is one message.
      auto doc = base::json::Parse(text);
      if (!doc) return base::Errorf("decode answer: %w", doc.error());
      for (const auto& m : *doc) deliver_(base::json::Marshal(m));
      return {};
    }
    deliver_(text);
    return {};
  }

  base::Error readEvents(httpclient::Response resp, const std::string& id) {
    rer_over::pkg::sse::Parser events(std::move(resp.Body), MaxMCPMessageBytes);
    for (;;) {
      auto ev = events.ReadEvent();
      if (!ev) {
        (void)events.Close();
        if (base::Is(ev.error(), base::ErrEOF)) return {};
        return base::Errorf("read event stream: %w", ev.error());
      }
      if (!ev->Event.empty() && ev->Event != "message") continue;
      const std::string_view data = base::TrimSpace(ev->Data);
      if (data.empty()) continue;
      deliver_(data);
      // The stream of a request ends with its answer, whether or not the server closes it.
      if (answers(data, id)) {
        (void)events.Close();
        return {};
      }
    }
  }

  const base::Context life_;
  const MCPHTTPOptions o_;
  Deliver deliver_;
  Ended ended_;
  std::mutex mu_;
  bool closed_ = false;
  std::string sessionID_;
  std::string protocolVersion_;
  std::map<std::string, std::string> cookies_;
};

}  // namespace

std::unique_ptr<MCPTransport> NewMCPHTTPTransport(const base::Context& life, MCPHTTPOptions opts) {
  if (!opts.Client) opts.Client = httpclient::NewClient({.Timeout = MCPHTTPTimeout});
  return std::make_unique<httpTransport>(life, std::move(opts));
}

std::string EndpointForLog(std::string_view endpoint) {
  auto u = base::ParseURL(endpoint);
  if (!u) return "<invalid endpoint>";
  return base::RedactURL(std::move(*u));
}

base::Result<std::shared_ptr<MCPConnector>> NewHTTPConnector(const base::Context& ctx, std::string id,
                                                             const CustomConnectorConfig& cfg,
                                                             std::shared_ptr<Logger> logger) {
  if (!logger) logger = NewTextLogger();
  const std::string endpoint = EndpointForLog(cfg.Endpoint);
  auto fail = [&](base::Error err) {
    logger->Warn("http mcp connect failed", {{"connector_id", id}, {"endpoint", endpoint}, {"err", err}});
    return std::unexpected(NewMCPInitializeError(base::Errorf("connect to http mcp server: %w", err)));
  };
  if (base::TrimSpace(cfg.Endpoint).empty()) return fail(base::New("endpoint is not configured"));
  if (auto u = base::ParseURL(cfg.Endpoint);
      !u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return fail(base::Errorf("invalid endpoint %q", endpoint));
  }
  auto transport = NewMCPHTTPTransport(
      base::WithoutCancel(ctx),
      MCPHTTPOptions{.Endpoint = cfg.Endpoint, .Headers = cfg.Headers, .Query = cfg.Query});
  auto session = MCPClientSession::Connect(
      ctx, std::move(transport), {.Name = "quillo-app-server", .Version = "1.0.0"}, cfg.MCPProtocolVersion);
  if (!session) return fail(session.error());
  logger->Debug("http mcp connector connected", {{"connector_id", id}, {"endpoint", endpoint}});
  auto derived = logger->With({{"connector_id", id}, {"endpoint", endpoint}});
  return std::make_shared<MCPConnector>(std::move(id), std::move(*session), std::move(derived));
}

}  // namespace quillo::core::connectors
