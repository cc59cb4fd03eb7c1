#include "quillo/core/connectors/mail/mail.h"

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "quillo/core/connectors/mail/mcp_tools/imap.h"
#include "quillo/core/connectors/mail/mcp_tools/mime.h"
#include "quillo/core/connectors/mail/mcp_tools/smtp.h"

namespace quillo::core::connectors::mail {

namespace {

using mcp_tools::MailAccount;

struct mailConfig {
  std::vector<MailAccount> Accounts;
  static constexpr std::string_view kRecordName = "mailConfig";
  static constexpr std::string_view kRecordPackage = "mail";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("accounts", s.Accounts);
  }
};

// withAccounts is a copy of schema whose account property lists the configured accounts.
std::string withAccounts(const std::string& schema, const std::vector<std::string>& names) {
  auto doc = base::json::Parse(schema);
  if (!doc) return schema;
  nlohmann::json* props = base::json::FindMember(*doc, "properties");
  nlohmann::json* account = props && props->is_object() ? base::json::FindMember(*props, "account") : nullptr;
  if (!account || !account->is_object()) return schema;
  const std::string old = base::json::TextMember(*account, "description");
  (*account)["enum"] = names;
  (*account)["description"] = old + "。 可用账号: " + base::Join(names, ", ");
  return base::json::Marshal(*doc);
}

base::Error checkIMAP(const base::Context& parent, const MailAccount& a, const mcp_tools::TLSContextPtr& tls) {
  auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(10));
  auto client = mcp_tools::DialIMAPContext(ctx, a.IMAPAddr, tls);
  if (!client) {
    cancel();
    return base::Errorf("connect to %s: %w", a.IMAPAddr, client.error());
  }
  base::Error err = (*client)->Login(a.Account, a.AuthCode);
  if (err) err = (*client)->conn().Failure(err);
  (*client)->Close();
  cancel();
  if (err) return base::Errorf("login failed: %w", err);
  return {};
}

base::Error checkSMTP(const base::Context& ctx, const MailAccount& a, int implicitTLSPort,
                      const mcp_tools::TLSContextPtr& tls) {
  auto hp = mcp_tools::ParseSMTPAddr(a.SMTPAddr);
  if (!hp) return base::Errorf("parse SMTP address %q: %w", a.SMTPAddr, hp.error());
  auto c = mcp_tools::DialSMTPContext(ctx, hp->Host, hp->Port == 0 ? implicitTLSPort : hp->Port, a.Account,
                                      a.AuthCode, std::chrono::seconds(10), implicitTLSPort, tls);
  if (!c) return base::Errorf("connect/auth to %s: %w", a.SMTPAddr, c.error());
  (*c)->Close();
  return {};
}

}  // namespace

namespace internal {

base::Result<std::vector<MailAccount>> ParseConfig(const nlohmann::json& config) {
  if (config.is_null()) return std::unexpected(base::New("config is required"));
  std::string text;
  try {
    text = base::json::Marshal(config);
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("marshal config: %w", base::New(e.what())));
  }
  auto cfg = base::record::Decode<mailConfig>(text);
  if (!cfg) return std::unexpected(base::Errorf("unmarshal config: %w", cfg.error()));
  for (size_t i = 0; i < cfg->Accounts.size(); ++i) {
    const auto& a = cfg->Accounts[i];
    if (a.Account.empty()) return std::unexpected(base::Errorf("accounts[%d].account is required", i));
    if (a.AuthCode.empty()) return std::unexpected(base::Errorf("accounts[%d].auth_code is required", i));
    if (a.SMTPAddr.empty()) return std::unexpected(base::Errorf("accounts[%d].smtp_addr is required", i));
    if (a.IMAPAddr.empty()) return std::unexpected(base::Errorf("accounts[%d].imap_addr is required", i));
  }
  return std::move(cfg->Accounts);
}

}  // namespace internal

MailConnector::MailConnector(std::string id, std::shared_ptr<Logger> logger, mcp_tools::ToolEnv env)
    : native_(std::move(id), std::move(logger)), env_(std::move(env)) {
  for (const auto& def : mcp_tools::Tools()) {
    registry_.Register({.Name = def.Name, .Description = def.Description, .InputSchema = def.InputSchema},
                       [this, handler = def.Handler](const base::Context& ctx, const nlohmann::json& args) {
                         return handler(ctx, args, env_);
                       });
  }
}

base::Result<std::vector<ToolInfo>> MailConnector::ListTools(const base::Context&) {
  std::vector<std::string> names;
  for (const auto& a : env_.Accounts) names.push_back(a.Account);
  std::vector<ToolInfo> out = registry_.GetTools();
  for (auto& t : out) t.InputSchema = withAccounts(t.InputSchema, names);
  return out;
}

base::Result<CallToolResult> MailConnector::CallTool(const base::Context& ctx, const std::string& name,
                                                     const nlohmann::json& arguments) {
  auto [callCtx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(120));
  auto r = registry_.Dispatch(callCtx, name, arguments);
  cancel();
  return r;
}

base::Error MailConnector::Check(const base::Context& parent) {
  if (env_.Accounts.empty()) return base::New("no mail accounts configured");
  auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(90));
  std::vector<std::string> failed;
  for (const auto& a : env_.Accounts) {
    base::Error err = checkIMAP(ctx, a, env_.TLS);
    if (err) {
      err = base::Errorf("imap: %w", err);
    } else if (base::Error smtpErr = checkSMTP(ctx, a, env_.ImplicitTLSPort, env_.TLS)) {
      err = base::Errorf("smtp: %w", smtpErr);
    }
    if (err) failed.push_back(base::Sprintf("account %q: %v", a.Account, err));
    if (ctx.Err()) break;
  }
  cancel();
  if (!failed.empty()) return base::Errorf("mail connector check failed: %s", base::Join(failed, "; "));
  return {};
}

base::Result<std::shared_ptr<Connector>> NewMailConnector(const std::string& id, const nlohmann::json& config,
                                                          std::shared_ptr<Logger> logger,
                                                          const MailOptions& opts) {
  auto accounts = internal::ParseConfig(config);
  if (!accounts) return std::unexpected(base::Errorf("mail connector: parse config: %w", accounts.error()));
  if (accounts->empty())
    return std::unexpected(base::New("mail connector: at least one account is required"));
  // The MIME library is opened when the mail feature first runs; the connector needs it.
  if (auto mime = mcp_tools::Mime(); !mime) return std::unexpected(base::Errorf("mail connector: %w", mime.error()));
  auto tls = mcp_tools::TLSContext::New();
  if (!tls) return std::unexpected(base::Errorf("mail connector: %w", tls.error()));
  auto log = logger->WithFields({{"connector_id", id}, {"name", "mail"}});
  log->Debug("mail connector created", {{"account_count", static_cast<int64_t>(accounts->size())}});
  auto root = PrivateTempRoot();
  if (!root) return std::unexpected(base::Errorf("mail connector: create tmp dir: %w", root.error()));
  const std::string tmpDir = base::fs::Join({*root, "mail"});
  if (base::Error err = EnsurePrivateTempDir(tmpDir)) {
    return std::unexpected(base::Errorf("mail connector: create tmp dir: %w", err));
  }
  return std::make_shared<MailConnector>(id, log,
                                         mcp_tools::ToolEnv{.Accounts = std::move(*accounts),
                                                            .TmpDir = tmpDir,
                                                            .Protected = opts.Protected,
                                                            .ImplicitTLSPort = opts.ImplicitTLSPort,
                                                            .TLS = std::move(*tls)});
}

NewConnectorFunc NewMailConnectorFunc(MailOptions opts) {
  return [opts = std::move(opts)](const base::Context&, const std::string& id, const nlohmann::json& config,
                                  std::shared_ptr<Logger> logger) {
    return NewMailConnector(id, config, std::move(logger), opts);
  };
}

}  // namespace quillo::core::connectors::mail
