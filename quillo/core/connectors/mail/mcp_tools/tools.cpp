#include "quillo/core/connectors/mail/mcp_tools/tools.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/strings.h"

namespace quillo::core::connectors::mail::mcp_tools {

namespace internal {

std::vector<ToolDef> BuildToolList(std::vector<ToolDef> defs) {
  std::vector<ToolDef> out;
  for (auto& d : defs) {
    for (const auto& have : out) {
      if (have.Name == d.Name) {
        std::fprintf(stderr, "mcp_tools: duplicate tool registration: %s\n", d.Name.c_str());
        std::abort();
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::string StringArg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = base::json::FindMember(args, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

base::Result<const MailAccount*> FindAccount(const std::vector<MailAccount>& accounts,
                                             const std::string& name) {
  for (const auto& a : accounts) {
    if (a.Account == name) return &a;
  }
  std::vector<std::string> names;
  for (const auto& a : accounts) names.push_back(a.Account);
  return std::unexpected(
      base::Errorf("account %q not found, available accounts: %s", name, base::Join(names, ", ")));
}

}  // namespace internal

const std::vector<ToolDef>& Tools() {
  static const std::vector<ToolDef> tools =
      internal::BuildToolList({internal::ReadTool(), internal::SearchTool(), internal::SendTool()});
  return tools;
}

CallToolResult SuccessResult(const nlohmann::json& result) {
  std::string compact;
  try {
    compact = base::json::Marshal(result);
  } catch (const std::exception& e) {
    return TextResult(base::Sprintf("marshal result: %v", e.what()), true);
  }
  std::string out;
  if (base::Error err = base::json::Indent(out, compact, "", "  ")) {
    return TextResult(base::Sprintf("marshal result: %v", err), true);
  }
  return TextResult(std::move(out));
}

}  // namespace quillo::core::connectors::mail::mcp_tools
