#include "papyra-cli/app/app.h"

#include "base/fmt.h"
#include "base/strings.h"
#include "papyra-cli/client/client.h"
#include "papyra-cli/client/trace.h"
#include "papyra-cli/doctor/doctor.h"
#include "papyra-cli/params/params.h"
#include "papyra-cli/token/store.h"
#include "papyra-cli/token/tokens.h"
#include "papyra-cli/upgrade/upgrade.h"

namespace papyra_cli::app {
namespace {

// run is one pass of the program: its client, token store and token sources.
struct run {
  explicit run(sys::System& s) : sys(s), c(s), store(s), tokens(c, store) {}
  sys::System& sys;
  client::Client c;
  token::Store store;
  token::Tokens tokens;
};

void printUpdateHint(const sys::System& sys) {
  if (sys::On(sys.S->UpgradeDisabled)) {
    sys.Say("Re-run scripts/setup.sh (or setup.ps1 / setup.cjs) in the Skill directory to update.\n");
  } else {
    sys.Say(base::Sprintf("Run '%s upgrade' to update.\n", sys.S->CLIName));
  }
}

void printGlobalHelp(const sys::System& sys) {
  const std::string& n = sys.S->CLIName;
  sys.Say(base::Sprintf("%s v%s — Papyra CLI 工具\n\nUsage:\n  %s call <tool_name> [json_params]\n  %s doctor\n"
                        "  %s version\n",
                        n, sys::kVersion, n, n, n));
}

// timed calls the tool and appends its trace record.
base::Result<std::string> timedCall(run& r, const client::ToolCall& call, const std::string& trace) {
  const base::Time start = r.sys.Clock->Now();
  auto got = r.c.CallTool(call);
  client::AppendTrace(r.sys, trace, call.Tool, call.Args, r.sys.Clock->Now() - start, got ? *got : "",
                      got ? base::Error() : got.error());
  return got;
}

std::string retryWithAlternativeToken(run& r, std::string result, const std::string& used, const client::ToolCall& first,
                                      const std::string& trace) {
  if (!client::IsAuthError(result) || r.tokens.FingerprintMismatch()) return result;
  const std::string alt = r.tokens.Alternative(used);
  if (alt.empty()) return result;
  client::ToolCall again = first;
  again.Token = alt;
  auto got = timedCall(r, again, trace);
  if (got && !client::IsAuthError(*got)) {
    r.sys.Say(base::Sprintf("提示: 主 Token 已过期，已使用备选 Token 完成请求。建议运行 %s auth set-token 更新。\n",
                            r.sys.S->CLIName));
    return std::move(*got);
  }
  return result;
}

void handleAuthErrorDiagnosis(run& r, std::string_view result, const client::Options& o) {
  if (!client::IsAuthError(result)) return;
  r.sys.Say("\n鉴权失败（400006）。正在诊断 Token 配置...\n");
  doctor::Diagnosis d = doctor::TokenDoctor(r.c, r.tokens, o);
  for (const auto& ch : d.Checks) r.sys.Say(base::Sprintf("  [%s] %s: %s\n", ch.OK ? "+" : "-", ch.Name, ch.Detail));
  r.sys.Say(base::Sprintf("\n诊断结论: %s\n", d.Summary));
  if (!d.Suggestion.empty()) r.sys.Say(base::Sprintf("建议: %s\n", d.Suggestion));
  if (d.Fixable && d.Fix) {
    r.sys.Say("是否执行修复？[y/N] ");
    if (doctor::UserConfirmed(r.sys)) {
      d.Fix();
      r.sys.Say("修复完成，请重试命令。\n");
    }
  }
}

int executeToolCall(run& r, const std::string& tool, const std::string& params, bool skipUpdateCheck,
                    const client::Options& o) {
  std::string token = r.tokens.EnsureCallToken(o);
  const std::string endpoint = r.c.Endpoint(o);
  const std::string host = r.c.Host(o);
  std::unique_ptr<upgrade::UpdateCheck> check;
  if (!sys::On(r.sys.S->UpgradeDisabled) && !skipUpdateCheck) {
    // The client id is settled before the refresh starts beside the call.
    (void)r.c.ClientID();
    check = upgrade::UpdateCheck::Start(r.c, o);
  }
  const client::ToolCall call{.Endpoint = endpoint,
                              .Tool = tool,
                              .Args = params,
                              .Token = token,
                              .Host = host,
                              .Verbose = o.Verbose,
                              .TimeoutMs = o.TimeoutMs};
  auto got = timedCall(r, call, o.Trace);
  if (!got) {
    r.sys.Say(base::Sprintf("Error: %v\n", got.error()));
    return 1;
  }
  std::string result = retryWithAlternativeToken(r, std::move(*got), token, call, o.Trace);
  result = r.tokens.RetryWithSidRefresh(std::move(result), token,
                                        {.Endpoint = endpoint,
                                         .Tool = tool,
                                         .Args = params,
                                         .Host = host,
                                         .Trace = o.Trace,
                                         .Verbose = o.Verbose,
                                         .TimeoutMs = o.TimeoutMs},
                                        o);
  handleAuthErrorDiagnosis(r, result, o);
  r.sys.Print(client::FormatOutput(result, o.Compact, o.Silent, o.Output));
  r.sys.Print("\n");
  if (check) check->Finish();
  return 0;
}

int runRawCall(run& r, const std::vector<std::string>& args, const client::Options& o) {
  const std::string& n = r.sys.S->CLIName;
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    r.sys.Say(base::Sprintf("Usage: %s call <tool_name> [json_params]\n", n));
    r.sys.Say("\nDirectly call a tool by its API command name.\n");
    r.sys.Say("\nExamples:\n");
    r.sys.Say(base::Sprintf("  %s call check_skill_update version=1.0.0\n", n));
    r.sys.Say(base::Sprintf("  %s call search_files --args '{\"keyword\":\"test\",\"type\":\"all\",\"page_size\":10}'\n", n));
    r.sys.Say(base::Sprintf("  %s call search_files '{\"keyword\":\"test\"}' --timeout 60000\n", n));
    return 0;
  }
  const std::string& tool = args[0];
  auto params = params::ResolveParams(r.sys, o.Args, o.File, {args.begin() + 1, args.end()});
  if (!params) {
    r.sys.Say(base::Sprintf("Error: %v\n", params.error()));
    return 2;
  }
  return executeToolCall(r, tool, *params, tool == "check_skill_update", o);
}

}  // namespace

Extracted ExtractGlobalOpts(const sys::System& sys, const std::vector<std::string>& args) {
  Extracted out;
  client::Options& o = out.Opts;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    std::string* text = nullptr;
    if (a == "--args") text = &o.Args;
    else if (a == "--file") text = &o.File;
    else if (a == "--host") text = &o.Host;
    else if (a == "--appid") text = &o.AppID;
    else if (a == "--token") text = &o.Token;
    else if (a == "--trace") text = &o.Trace;
    else if (a == "--output") text = &o.Output;
    else if (a == "--endpoint") text = &o.Endpoint;
    if (text && hasValue) {
      *text = args[++i];
      continue;
    }
    if (a == "--silent") {
      o.Silent = true;
      continue;
    }
    if (a == "--compact") {
      o.Compact = true;
      continue;
    }
    if (a == "--verbose") {
      o.Verbose = true;
      continue;
    }
    if ((a == "--timeout" || a == "--oauth-timeout") && hasValue) {
      auto v = base::ParseInt(args[++i]);
      if (v && *v > 0) (a == "--timeout" ? o.TimeoutMs : o.OAuthTimeout) = *v;
      continue;
    }
    out.Rest.push_back(a);
  }
  if (o.Trace.empty()) o.Trace = sys.Env->Get("PAPYRA_CLI_TRACE_FILE");
  return out;
}

int Main(sys::System& sys, const std::vector<std::string>& args) {
  auto [rest, opts] = ExtractGlobalOpts(sys, args);
  run r(sys);
  r.c.SetAppID(opts.AppID);
  if (rest.empty() || rest[0] == "--help" || rest[0] == "-h") {
    printGlobalHelp(sys);
    return 0;
  }
  const std::string& cmd = rest[0];
  const std::vector<std::string> after(rest.begin() + 1, rest.end());
  if (cmd == "version" || cmd == "--version") {
    sys.Print(std::string(sys::kVersion) + "\n");
    return 0;
  }
  if (cmd == "call") return runRawCall(r, after, opts);
  if (cmd == "upgrade") return upgrade::Run(r.c, r.tokens, after, opts);
  if (cmd == "doctor") {
    doctor::RunDoctor(r.c, r.tokens, opts);
    return 0;
  }
  sys.Say(base::Sprintf("Error: unknown service or command %q\n", cmd));
  sys.Say(base::Sprintf("Run '%s --help' for usage.\n", sys.S->CLIName));
  printUpdateHint(sys);
  return 2;
}

}  // namespace papyra_cli::app
