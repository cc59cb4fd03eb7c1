// The mail tools: the account record, the one tool list (read, search, send), the common result
// form and what the tools share of their arguments.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "adk/sandbox/protectedfiles/protectedfiles.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "quillo/core/connectors/connector.h"
#include "quillo/core/connectors/mail/mcp_tools/net.h"

namespace quillo::core::connectors::mail::mcp_tools {

constexpr std::string_view JSONRecordPackage(const void*) { return "mcp_tools"; }

// MailAccount is one configured mailbox. AuthCode goes only to the account's own servers.
struct MailAccount {
  std::string Account;
  std::string AuthCode;
  std::string SMTPAddr;  // "host" or "host:port" (465 without one)
  std::string IMAPAddr;  // "host:port"
  static constexpr std::string_view kRecordName = "MailAccount";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("account", s.Account);
    v("auth_code", s.AuthCode);
    v("smtp_addr", s.SMTPAddr);
    v("imap_addr", s.IMAPAddr);
  }
};

// ToolEnv is what a tool call sees of its connector: the accounts, the connector's private folder
// and the policy of the files no attachment may be (the server's configuration, credential and keys).
struct ToolEnv {
  std::vector<MailAccount> Accounts;
  std::string TmpDir;
  std::shared_ptr<const adk::sandbox::protectedfiles::Policy> Protected;
  // ImplicitTLSPort is the SMTP port spoken in TLS from the first byte, and the port of an address
  // that names none.
  int ImplicitTLSPort = 465;
  // TLS is the connector's one TLS context, shared by all its connections (null: each its own).
  TLSContextPtr TLS;
};

// ToolHandler runs one tool call with its arguments (an object, or null).
using ToolHandler = std::function<base::Result<CallToolResult>(
    const base::Context& ctx, const nlohmann::json& args, const ToolEnv& env)>;

struct ToolDef {
  std::string Name;
  std::string Description;
  std::string InputSchema;  // one encoded JSON Schema object
  ToolHandler Handler;
};

// Tools is the tool list, read, search and send, built once.
const std::vector<ToolDef>& Tools();

// SuccessResult writes result as indented JSON (keys sorted, <, > and & escaped) in one text item.
CallToolResult SuccessResult(const nlohmann::json& result);

namespace internal {
// The tools' own definitions, in list order.
ToolDef ReadTool();
ToolDef SearchTool();
ToolDef SendTool();
// BuildToolList adds the definitions in order; a repeated name is a programming fault and aborts
// with "mcp_tools: duplicate tool registration: <name>".
std::vector<ToolDef> BuildToolList(std::vector<ToolDef> defs);

// StringArg is the argument when it is a JSON string, else "".
std::string StringArg(const nlohmann::json& args, std::string_view key);
// FindAccount is the account named exactly, or "account %q not found, available accounts: %s".
base::Result<const MailAccount*> FindAccount(const std::vector<MailAccount>& accounts,
                                             const std::string& name);
}  // namespace internal

}  // namespace quillo::core::connectors::mail::mcp_tools
