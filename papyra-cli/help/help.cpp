#include "papyra-cli/help/help.h"

#include "base/fmt.h"
#include "base/strings.h"

namespace papyra_cli::help {
namespace {

// pad writes text left-aligned in a column of width characters (longer text is written whole).
std::string pad(std::string_view text, size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string paramRows(const std::vector<catalog::ParamMeta>& params) {
  std::string out;
  for (const auto& p : params) {
    const char* req = !p.Required ? "optional" : (!p.RequiredGroup.empty() ? "one-of" : "required");
    out += "  " + pad(p.Name, 20) + " " + pad(p.Type, 12) + " " + pad(req, 10) + " " + p.Desc;
    if (!p.Enum.empty()) out += " [" + base::Join(p.Enum, "|") + "]";
    if (!p.Default.empty()) out += " (default: " + p.Default + ")";
    out += "\n";
  }
  return out;
}

}  // namespace

std::string RenderGlobalHelp(const sys::Settings& s, const std::vector<catalog::ServiceMeta>& services,
                             GlobalSwitches on) {
  const std::string& n = s.CLIName;
  std::string out = base::Sprintf(
      "%s v%s — Papyra CLI 工具\n\nUsage:\n  %s <service> <action> [json_params]\n  %s auth <subcommand>\n",
      n, sys::kVersion, n, n);
  if (on.Upgrade) out += base::Sprintf("  %s upgrade [options]\n", n);
  if (on.JSAPI) out += base::Sprintf("  %s jsapi wiki\n", n);
  out += base::Sprintf("  %s version\n\nServices:\n", n);
  for (const auto& svc : services)
    out += "  " + pad(svc.Name, 12) + base::Sprintf(" %s (%d actions)\n", svc.Title, svc.ActionCount);
  out += "\nRaw Call:\n  call <tool_name>      直接调用任意 API 工具（按 command name）\n\n";
  if (on.Upgrade) {
    out +=
        "Upgrade:\n  upgrade               检查并升级到最新版本\n  upgrade --check       仅检查是否有新版本\n"
        "  upgrade --force       强制重新安装当前版本\n  upgrade --rollback    回滚到上一个版本\n\n";
  }
  out +=
      "Feedback:\n  feedback              输出问题反馈链接（并异步上报展示埋点）\n"
      "  feedback --reason <r> 可选埋点原因：capability_missing / format_unsupported / search_no_result / "
      "retry_exhausted / user_requested\n\n";
  if (on.JSAPI) out += "JSAPI Commands:\n  jsapi wiki            检索本地 JSAPI wiki（--file）\n\n";
  out += "Auth Commands:\n  auth set-token <t>    将 Token 保存到系统密钥链（推荐）\n";
  if (on.Login) out += "  auth login            浏览器 OAuth 登录，Token 自动保存到系统密钥链\n";
  out += "  auth logout           从系统密钥链移除已保存的 Token\n  auth status           查看认证状态\n\n";
  out +=
      "Global Options:\n"
      "  --token <token>       一次性 Token（不持久化）\n"
      "  --endpoint <url>      覆盖默认 endpoint\n"
      "  --timeout <ms>        HTTP 请求超时（毫秒，默认 30000）\n"
      "  --appid <id>          工具调用时在请求头携带 X-App-Id\n"
      "  --args <json>         显式 JSON 参数（优先于位置参数，与 --file 互斥）\n"
      "  --file <path>         从 JSON 文件读取参数（与 --args 互斥）\n"
      "  --output <format>     输出格式：text|markdown|json|raw\n"
      "  --compact             输出紧凑 JSON（等同 --output json）\n"
      "  --silent              仅输出 data 字段\n"
      "  --verbose             输出请求详情到 stderr\n"
      "  --trace <file>        将每次工具调用追加到指定 JSONL 文件\n";
  if (on.Login) out += "  --oauth-timeout <ms>  auth login 的等待超时（毫秒，默认 300000）\n";
  out += "  -h, --help            显示帮助\n";
  out += "\nJSON Input (5 modes):\n";
  out += base::Sprintf("  %s drive search-files '{\"keyword\":\"test\"}'            inline JSON\n", n);
  out += base::Sprintf("  %s drive search-files --args '{\"keyword\":\"test\"}'     --args flag\n", n);
  out += base::Sprintf("  %s drive search-files --file params.json              --file flag\n", n);
  out += base::Sprintf("  echo '{\"keyword\":\"test\"}' | %s drive search-files     stdin\n", n);
  out += base::Sprintf(
      "  %s drive search-files @params.json                    @file (legacy, fails on PowerShell)\n", n);
  out += "\nExamples:\n";
  out += base::Sprintf("  %s drive search-files '{\"keyword\":\"季度报告\",\"type\":\"all\"}'\n", n);
  out += base::Sprintf("  %s drive search-files --args '{\"keyword\":\"季度报告\"}' --timeout 60000\n", n);
  out += base::Sprintf("  %s drive search-files --file params.json --timeout 60000\n", n);
  out += base::Sprintf(
      "  %s drive create-file "
      "'{\"drive_id\":\"xxx\",\"parent_id\":\"0\",\"file_type\":\"file\",\"name\":\"report.otl\"}'\n",
      n);
  out += base::Sprintf(
      "  %s sheet get-range-data '{\"file_id\":\"xxx\",\"sheet_id\":\"yyy\",\"range\":\"A1:C10\"}'\n", n);
  if (on.Login) out += base::Sprintf("  %s auth login\n", n);
  return out;
}

void PrintGlobalHelp(const sys::System& sys, catalog::Catalog& c) {
  const auto& s = *sys.S;
  sys.Say(RenderGlobalHelp(s, c.Services(),
                           {.Login = !sys::On(s.AuthLoginDisabled),
                            .Upgrade = !sys::On(s.UpgradeDisabled),
                            .JSAPI = sys::On(s.JSAPICommandsEnabled)}));
}

void PrintServiceHelp(const sys::System& sys, const catalog::ServiceMeta& s) {
  const std::string& n = sys.S->CLIName;
  sys.Say(base::Sprintf("%s %s — %s\n\n", n, s.Name, s.Title));
  sys.Say(base::Sprintf("%s\n\n", s.Desc));
  sys.Say(base::Sprintf("Usage:\n  %s %s <action> [json_params]\n\n", n, s.Name));
  sys.Say("Actions:\n");
  size_t width = 0;
  for (const auto& a : s.Actions) width = std::max(width, a.Name.size());
  for (const auto& a : s.Actions) sys.Say("  " + pad(a.Name, width + 2) + "  " + a.Title + "\n");
  sys.Say(base::Sprintf("\nRun '%s %s <action> --help' for details.\n", n, s.Name));
}

void PrintActionHelp(const sys::System& sys, const catalog::ServiceMeta& s, const catalog::ActionMeta& a) {
  const std::string& n = sys.S->CLIName;
  const bool property = catalog::IsPropertyLevelAction(&s, &a);
  const bool variants = !a.Variants.empty();
  sys.Say(base::Sprintf("%s %s %s\n\n", n, s.Name, a.Name));
  sys.Say(base::Sprintf("%s\n\n", a.Desc.empty() ? a.Title : a.Desc));
  sys.Say(base::Sprintf("API Command: %s\n", a.Tool));
  if (!a.CategoryTitle.empty() || !a.CategoryID.empty()) {
    sys.Say(base::Sprintf("Group:       %s\n\n", a.CategoryTitle.empty() ? a.CategoryID : a.CategoryTitle));
  } else {
    sys.Say("\n");
  }
  if (!a.Params.empty()) {
    sys.Say(variants ? "Common Parameters:\n" : "Parameters:\n");
    sys.Say(paramRows(a.Params));
    if (variants && !property) {
      sys.Say(
          base::Sprintf("\nNote: 调用前须先确定操作类型（JSON "
                        "action）。本页仅列共用参数；确定操作类型后，执行 %s %s %s <操作类型> --help "
                        "获取该类型的必填项与完整参数表。\n",
                        n, s.Name, a.Name));
    }
    sys.Say("\n");
  }
  if (!a.Examples.empty()) {
    sys.Say("Examples:\n");
    for (const auto& e : a.Examples) {
      sys.Say(base::Sprintf("  # %s\n", e.Name));
      sys.Say(base::Sprintf("  %s %s %s '%s'\n\n", n, s.Name, a.Name, e.Input));
    }
  }
  if (variants && property) {
    sys.Say("支持功能:\n");
    for (const auto& v : a.Variants) sys.Say("  " + pad(v.ID, 24) + "  " + v.Brief + "\n");
    sys.Say(base::Sprintf("\n详情见 references/velo/%s/<scope>_<verb>.md\n",
                          catalog::PropertyVariantReferenceDir(a.Name)));
    sys.Say("调用时只传 Parameters 中列出的字段。\n");
    sys.Say(base::Sprintf("  %s %s %s '{...}'\n", n, s.Name, a.Name));
    sys.Say(base::Sprintf("  %s call %s '{...}'\n", n, a.Tool));
  } else if (variants) {
    sys.Say("操作类型（JSON 参数 action）:\n");
    for (const auto& v : a.Variants) sys.Say("  " + pad(v.ID, 20) + "  " + v.Brief + "\n");
    sys.Say("\n用法:\n");
    sys.Say(base::Sprintf("  %s %s %s <操作类型> --help\n", n, s.Name, a.Name));
    sys.Say("      查看单个操作类型的参数（等价于 JSON 中 \"action\": \"<操作类型>\"）\n");
    sys.Say(base::Sprintf("  %s %s %s '{\"action\":\"<操作类型>\",...}'\n", n, s.Name, a.Name));
    sys.Say(base::Sprintf("  %s call %s.<操作类型> [json_params]\n", n, a.Tool));
    sys.Say("      快捷调用，自动填入 JSON 参数 action\n");
  }
}

void PrintVariantHelp(const sys::System& sys, const catalog::ServiceMeta& s, const catalog::ActionMeta& a,
                      const catalog::VariantMeta& v) {
  const std::string& n = sys.S->CLIName;
  sys.Say(base::Sprintf("%s %s %s %s\n\n", n, s.Name, a.Name, v.ID));
  sys.Say(base::Sprintf("%s\n\n", v.Brief));
  sys.Say(base::Sprintf("API Command: %s\n", a.Tool));
  sys.Say(base::Sprintf("操作类型:    %s（JSON 参数 action）\n", v.ID));
  sys.Say(base::Sprintf("快捷调用:    %s call %s\n", n, v.AliasCommand));
  if (!v.FixedParams.empty()) {
    std::string line = "已固定 JSON 参数:";
    for (const auto& [k, val] : v.FixedParams) line += " " + k + "=" + val;
    sys.Say(line + "\n");
  }
  sys.Say("\n");
  if (!v.Params.empty()) {
    sys.Say("Parameters:\n");
    sys.Say(paramRows(v.Params));
    sys.Say("\n");
  }
  if (!v.Examples.empty()) {
    sys.Say("Examples:\n");
    for (const auto& e : v.Examples) {
      sys.Say(base::Sprintf("  # %s\n", e.Name));
      sys.Say(base::Sprintf("  %s %s %s %s '%s'\n", n, s.Name, a.Name, v.ID, e.Input));
      sys.Say(base::Sprintf("  %s call %s '%s'\n\n", n, v.AliasCommand, e.Input));
    }
  }
}

std::string RenderAuthHelp(const sys::Settings& s, bool login, bool envToken) {
  const std::string& n = s.CLIName;
  std::string out = base::Sprintf(
      "%s auth — 认证管理\n\nUsage:\n  %s auth <subcommand>\n\nSubcommands:\n  set-token <token>  将 Token "
      "保存到系统密钥链（推荐，用户已有 Token 时使用）\n",
      n, n);
  if (login) out += "  login              浏览器 OAuth 登录，Token 自动保存到系统密钥链\n";
  out +=
      "  logout             从系统密钥链移除已保存的 Token\n  status             查看认证状态（Token "
      "脱敏显示）\n\nToken 解析优先级（高→低）：\n"
      "  --token <token>       命令行参数（一次性）\n";
  if (envToken) out += "  ORVANE_DOCS_TOKEN 环境变量   当前会话有效\n";
  if (login) {
    out +=
        "  系统密钥链              跨会话持久化（auth set-token / auth login 自动保存）\n\nOptions:\n"
        "  --oauth-timeout <ms>  登录等待超时（毫秒，默认 300000，即 5 分钟）\n\n";
  } else {
    out += "  系统密钥链              跨会话持久化（auth set-token）\n\n";
  }
  out += base::Sprintf("示例：\n  %s auth set-token <token>              # 直接保存 Token 到密钥链\n", n);
  out +=
      base::Sprintf("  echo '<token>' | %s auth set-token -   # 从 stdin 读取（避免 shell 转义问题）\n", n);
  if (login) {
    out += base::Sprintf("  %s auth login                          # 浏览器登录并保存到密钥链\n", n);
    out += base::Sprintf("  %s auth login --oauth-timeout 600000   # 登录，等待 10 分钟\n", n);
  }
  out += base::Sprintf("  %s auth status                         # 查看当前认证状态\n", n);
  out += base::Sprintf("  %s auth logout                         # 清除密钥链中的 Token\n", n);
  return out;
}

void PrintAuthHelp(const sys::System& sys) {
  sys.Say(RenderAuthHelp(*sys.S, !sys::On(sys.S->AuthLoginDisabled), !sys::On(sys.S->IgnoreEnvToken)));
}

}  // namespace papyra_cli::help
