#include "quillo/core/connectors/official.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_member.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "quillo/core/connectors/http_connector.h"
#include "quillo/core/connectors/mcp_client.h"
#include "rer-over/pkg/httpclient/httpclient.h"

namespace quillo::core::connectors {

namespace httpclient = rer_over::pkg::httpclient;

std::map<std::string, std::string> ParseEndpointTable(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const auto& part : base::Split(text, ";")) {
    const size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    const std::string name(base::TrimSpace(std::string_view(part).substr(0, eq)));
    const std::string url(base::TrimSpace(std::string_view(part).substr(eq + 1)));
    if (!name.empty() && !url.empty()) out[name] = url;
  }
  return out;
}

base::Result<std::string> requireConfig(const nlohmann::json& config, std::string_view label,
                                        std::string_view key) {
  if (!config.is_object()) return std::unexpected(base::Errorf("%s connector: config is required", label));
  std::string value = base::json::TextMember(config, key);
  value = std::string(base::TrimSpace(value));
  if (value.empty()) return std::unexpected(base::Errorf("%s connector: %s is required", label, key));
  return value;
}

namespace {

// credential is one configuration key and where its value goes.
struct credential {
  std::string_view Key;
  enum Where { Query, Header, Bearer } Place;
  std::string_view Name;  // the query parameter or header
};

struct officialService {
  std::string_view Name;   // the connector name
  std::string_view Label;  // how its errors name it
  std::vector<credential> Credentials;
  std::map<std::string, std::string> ExtraQuery;
  std::string_view ProtocolVersion;
};

const std::vector<officialService>& officialServices() {
  using C = credential;
  static const std::vector<officialService> rows = {
      {"amap", "amap", {{"amap_api_key", C::Query, "key"}}, {}, ""},
      {"baidu_map", "baidu map", {{"baidu_api_key", C::Query, "ak"}}, {}, ""},
      {"tencent_map",
       "tencent map",
       {{"tencent_map_api_key", C::Query, "key"}},
       {{"format", "0"}},
       "2025-11-25"},
      {"tencent_wj", "tencent questionnaire", {{"tencent_wj_token", C::Bearer, "Authorization"}}, {}, ""},
      {"tdx", "tdx", {{"tdx_api_key", C::Header, "tdx-api-key"}}, {}, ""},
      {"zsxq", "zsxq", {{"zsxq_api_key", C::Query, "api_key"}}, {}, ""},
      {"mozlen", "mozlen", {{"mozlen_token", C::Bearer, "Authorization"}}, {}, ""},
      {"yingmi", "yingmi", {{"yingmi_api_key", C::Header, "x-api-key"}}, {}, ""},
      {"gangtise",
       "gangtise",
       {{"gangtise_access_key", C::Header, "accessKey"}, {"gangtise_secret_key", C::Header, "secretKey"}},
       {},
       ""},
      {"zhihuiya", "zhihuiya", {{"zhihuiya_api_key", C::Query, "apikey"}}, {}, ""},
      {"qixin_huiyan", "qixin huiyan", {{"qixin_token", C::Bearer, "Authorization"}}, {}, ""},
      {"edgeone_makers", "edgeone makers", {}, {}, ""},
      {"hundsun_juyuan", "hundsun juyuan", {{"hundsun_juyuan_token", C::Query, "token"}}, {}, ""},
  };
  return rows;
}

const officialService* findService(std::string_view name) {
  for (const auto& row : officialServices()) {
    if (row.Name == name) return &row;
  }
  return nullptr;
}

// connectWithProtocolVersion connects to a service over HTTP; "%s connector: %w" around a failure.
base::Result<std::shared_ptr<Connector>> connectWithProtocolVersion(
    const base::Context& ctx, std::string_view label, std::string id, const std::string& endpoint,
    std::map<std::string, std::string> query, std::map<std::string, std::string> headers,
    std::string_view version, std::shared_ptr<Logger> logger) {
  CustomConnectorConfig cfg{.Mode = "http",
                            .Endpoint = endpoint,
                            .Headers = std::move(headers),
                            .Query = std::move(query),
                            .MCPProtocolVersion = std::string(version)};
  auto conn = NewHTTPConnector(ctx, std::move(id), cfg, std::move(logger));
  if (!conn) return std::unexpected(base::Errorf("%s connector: %w", label, conn.error()));
  return std::shared_ptr<Connector>(std::move(*conn));
}

}  // namespace

bool IsOfficialMCPService(std::string_view name) { return findService(name) != nullptr; }

base::Result<std::shared_ptr<Connector>> NewOfficialMCPConnector(const base::Context& ctx,
                                                                 std::string_view name, std::string id,
                                                                 const nlohmann::json& config,
                                                                 const std::string& endpoint,
                                                                 std::shared_ptr<Logger> logger) {
  const officialService* row = findService(name);
  if (!row) return std::unexpected(base::Errorf("unknown official connector: %s", name));
  std::map<std::string, std::string> query = row->ExtraQuery, headers;
  if (!row->Credentials.empty() && !config.is_object()) {
    return std::unexpected(base::Errorf("%s connector: config is required", row->Label));
  }
  for (const auto& c : row->Credentials) {
    auto value = requireConfig(config, row->Label, c.Key);
    if (!value) return std::unexpected(value.error());
    switch (c.Place) {
      case credential::Query:
        query[std::string(c.Name)] = *value;
        break;
      case credential::Header:
        headers[std::string(c.Name)] = *value;
        break;
      case credential::Bearer:
        headers[std::string(c.Name)] = "Bearer " + *value;
        break;
    }
  }
  return connectWithProtocolVersion(ctx, row->Label, std::move(id), endpoint, std::move(query),
                                    std::move(headers), row->ProtocolVersion, std::move(logger));
}

// ---- the financial-data connectors

namespace {

struct windSettings {
  std::string WindAPIKey;
  static constexpr std::string_view kRecordName = "windConfig";
  static constexpr std::string_view kRecordPackage = "connectors";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("wind_api_key", s.WindAPIKey);
  }
};

struct ifindSettings {
  std::string AuthToken;
  static constexpr std::string_view kRecordName = "ifindConfig";
  static constexpr std::string_view kRecordPackage = "connectors";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("auth_token", s.AuthToken);
  }
};

// settingsOf re-reads the configuration as the connector's settings.
template <class T>
base::Result<T> settingsOf(const nlohmann::json& config) {
  if (!config.is_object()) return std::unexpected(base::New("config is required"));
  std::string encoded = base::json::Marshal(config);
  auto got = base::record::Decode<T>(encoded);
  if (!got) return std::unexpected(base::Errorf("unmarshal config: %w", got.error()));
  return got;
}

// finDataConnector is a financial-data service: one MCP server per server type, all over one HTTP
// client, each connected at its first use; a tool is called on the server that listed it.
class finDataConnector final : public Connector, public HealthChecker {
 public:
  finDataConnector(std::string id, std::string label, std::string checkServer, std::string token,
                   const std::map<std::string, std::string>& servers, std::shared_ptr<Logger> logger)
      : base_(std::move(id), std::move(logger)),
        label_(std::move(label)),
        checkServer_(std::move(checkServer)),
        headers_{{"Authorization", "Bearer " + token}},
        client_(httpclient::NewClient(
            {.MaxIdleConns = 20, .IdleConnTimeout = std::chrono::seconds(90), .Timeout = MCPHTTPTimeout})) {
    for (const auto& [type, endpoint] : servers) {
      auto s = std::make_shared<server>();
      s->Endpoint = endpoint;
      servers_[type] = std::move(s);
    }
    base_.OnClose([this] { closeAll(); });
  }
  ~finDataConnector() override { (void)base_.Close(); }  // a destructor cannot report it

  std::string ID() const override { return base_.ID(); }
  HealthChecker* Health() override { return this; }
  base::Error Close() override { return base_.Close(); }

  base::Error Check(const base::Context& ctx) override {
    auto it = servers_.find(checkServer_);
    if (it == servers_.end()) return base::Errorf("%s connector: %s client not found", label_, checkServer_);
    auto s = session(ctx, *it->second);
    if (!s) return base::Errorf("%s connector check failed: %w", label_, s.error());
    return {};
  }

  base::Result<std::vector<ToolInfo>> ListTools(const base::Context& ctx) override {
    std::vector<ToolInfo> all;
    std::map<std::string, std::string> owners;
    for (const auto& [type, srv] : servers_) {
      auto s = session(ctx, *srv);
      if (!s) return std::unexpected(base::Errorf("%s connector: %s: %w", label_, type, s.error()));
      auto tools = (*s)->ListTools(ctx);
      if (!tools) return std::unexpected(base::Errorf("%s connector: %s: %w", label_, type, tools.error()));
      for (auto& t : *tools) {
        owners.emplace(t.Name, type);
        all.push_back(std::move(t));
      }
    }
    std::lock_guard g(mu_);
    tools_ = std::move(owners);
    return all;
  }

  base::Result<CallToolResult> CallTool(const base::Context& ctx, const std::string& name,
                                        const nlohmann::json& arguments) override {
    std::string owner = ownerOf(name);
    if (owner.empty()) {
      if (auto listed = ListTools(ctx); !listed) return std::unexpected(listed.error());
      owner = ownerOf(name);
    }
    if (owner.empty()) return std::unexpected(base::Errorf("%s connector: tool %q not found", label_, name));
    auto s = session(ctx, *servers_.at(owner));
    if (!s) return std::unexpected(base::Errorf("%s connector: %s: %w", label_, owner, s.error()));
    return (*s)->CallTool(ctx, name, arguments);
  }

 private:
  struct server {
    std::string Endpoint;
    std::mutex mu;
    std::shared_ptr<MCPClientSession> session;
    bool closed = false;
  };

  std::string ownerOf(const std::string& tool) {
    std::lock_guard g(mu_);
    auto it = tools_.find(tool);
    return it == tools_.end() ? std::string() : it->second;
  }

  // session connects the server at its first use; a failed connection is tried again next time.
  base::Result<std::shared_ptr<MCPClientSession>> session(const base::Context& ctx, server& s) {
    std::lock_guard g(s.mu);
    if (s.closed) return std::unexpected(base::Errorf("connector %s is closed", base_.ID()));
    if (s.session) return s.session;
    auto transport =
        NewMCPHTTPTransport(base::WithoutCancel(ctx),
                            MCPHTTPOptions{.Endpoint = s.Endpoint, .Headers = headers_, .Client = client_});
    auto got = MCPClientSession::Connect(ctx, std::move(transport),
                                         {.Name = "quillo-app-server", .Version = "1.0.0"});
    if (!got) return std::unexpected(got.error());
    s.session = std::move(*got);
    return s.session;
  }

  void closeAll() {
    for (auto& [_, s] : servers_) {
      std::lock_guard g(s->mu);
      s->closed = true;
      if (s->session) (void)s->session->Close();  // closing only ends the session's own requests
    }
    std::lock_guard g(mu_);
    tools_.clear();
  }

  NativeConnector base_;
  const std::string label_;
  const std::string checkServer_;
  const std::map<std::string, std::string> headers_;
  const httpclient::HTTPClientPtr client_;
  std::map<std::string, std::shared_ptr<server>> servers_;
  std::mutex mu_;
  std::map<std::string, std::string> tools_;  // tool name -> server type
};

template <class T, class Token>
base::Result<std::shared_ptr<Connector>> newFinData(std::string id, const nlohmann::json& config,
                                                    std::shared_ptr<Logger> logger,
                                                    const std::map<std::string, std::string>& servers,
                                                    std::string_view label, std::string_view name,
                                                    std::string_view key, std::string_view checkServer,
                                                    Token token) {
  auto settings = settingsOf<T>(config);
  if (!settings)
    return std::unexpected(base::Errorf("%s connector: parse config: %w", label, settings.error()));
  const std::string value(base::TrimSpace(token(*settings)));
  if (value.empty()) return std::unexpected(base::Errorf("%s connector: %s is required", label, key));
  if (!logger) logger = NewTextLogger();
  logger->Info(std::string(label) + " connector created", {{"connector_id", id}, {"name", name}});
  return std::shared_ptr<Connector>(std::make_shared<finDataConnector>(
      std::move(id), std::string(label), std::string(checkServer), value, servers, std::move(logger)));
}

}  // namespace

base::Result<std::shared_ptr<Connector>> NewWindConnector(std::string id, const nlohmann::json& config,
                                                          std::shared_ptr<Logger> logger,
                                                          const std::map<std::string, std::string>& servers) {
  return newFinData<windSettings>(std::move(id), config, std::move(logger), servers, "wind", "wind",
                                  "wind_api_key", "stock_data",
                                  [](const windSettings& s) { return s.WindAPIKey; });
}

base::Result<std::shared_ptr<Connector>> NewIfindConnector(
    std::string id, const nlohmann::json& config, std::shared_ptr<Logger> logger,
    const std::map<std::string, std::string>& servers) {
  return newFinData<ifindSettings>(std::move(id), config, std::move(logger), servers, "ifind", "ifind",
                                   "auth_token", "stock", [](const ifindSettings& s) { return s.AuthToken; });
}

}  // namespace quillo::core::connectors
