#include "papyra-cli/app/app.h"

#include "base/fmt.h"
#include "base/strings.h"
#include "papyra-cli/auth/auth.h"
#include "papyra-cli/client/client.h"
#include "papyra-cli/client/trace.h"
#include "papyra-cli/doctor/doctor.h"
#include "papyra-cli/feedback/feedback.h"
#include "papyra-cli/help/help.h"
#include "papyra-cli/jsapi/jsapi.h"
#include "papyra-cli/params/params.h"
#include "papyra-cli/token/store.h"
#include "papyra-cli/token/tokens.h"
#include "papyra-cli/upgrade/upgrade.h"

namespace papyra_cli::app {
namespace {

// run is one pass of the program: its client, token store and token sources.
struct run {
  run(sys::System& s, catalog::Catalog& cat) : sys(s), services(cat), c(s), store(s), tokens(c, store) {}
  sys::System& sys;
  catalog::Catalog& services;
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

// timed calls the tool and appends its trace record.
base::Result<std::string> timedCall(run& r, const client::ToolCall& call, const std::string& trace) {
  const base::Time start = r.sys.Clock->Now();
  auto got = r.c.CallTool(call);
  client::AppendTrace(r.sys, trace, call.Tool, call.Args, r.sys.Clock->Now() - start, got ? *got : "",
                      got ? base::Error() : got.error());
  return got;
}

std::string retryWithAlternativeToken(run& r, std::string result, const std::string& used,
                                      const client::ToolCall& first, const std::string& trace) {
  if (!client::IsAuthError(result) || r.tokens.FingerprintMismatch()) return result;
  const std::string alt = r.tokens.Alternative(used);
  if (alt.empty()) return result;
  client::ToolCall again = first;
  again.Token = alt;
  auto got = timedCall(r, again, trace);
  if (got && !client::IsAuthError(*got)) {
    r.sys.Say(
        base::Sprintf("提示: 主 Token 已过期，已使用备选 Token 完成请求。建议运行 %s auth set-token 更新。\n",
                      r.sys.S->CLIName));
    return std::move(*got);
  }
  return result;
}

void handleAuthErrorDiagnosis(run& r, std::string_view result, const client::Options& o) {
  if (!client::IsAuthError(result)) return;
  r.sys.Say("\n鉴权失败（400006）。正在诊断 Token 配置...\n");
  doctor::Diagnosis d = doctor::TokenDoctor(r.c, r.tokens, o);
  for (const auto& ch : d.Checks)
    r.sys.Say(base::Sprintf("  [%s] %s: %s\n", ch.OK ? "+" : "-", ch.Name, ch.Detail));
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
  // An answer that is still an authentication failure is printed as it came, and fails the run.
  return client::IsAuthError(result) ? 1 : 0;
}

bool hasArg(const std::vector<std::string>& args, size_t from, std::string_view word) {
  for (size_t i = from; i < args.size(); ++i) {
    if (args[i] == word) return true;
  }
  return false;
}

// callAction runs `<service> <action> ...` (rest holds the service word first).
int callAction(run& r, const std::vector<std::string>& rest, const client::Options& o) {
  const std::string& n = r.sys.S->CLIName;
  const catalog::ServiceMeta* svc = r.services.Service(rest[0]);
  if (!svc) {
    r.sys.Say(base::Sprintf("Error: unknown service or command %q\n", rest[0]));
    r.sys.Say(base::Sprintf("Run '%s --help' for usage.\n", n));
    printUpdateHint(r.sys);
    return 2;
  }
  if (rest.size() == 1 || rest[1] == "--help" || rest[1] == "-h") {
    if (auto err = r.services.Load(*svc)) {
      r.sys.Say(base::Sprintf("Error: %v\n", err));
      return 1;
    }
    help::PrintServiceHelp(r.sys, *svc);
    return 0;
  }
  const catalog::ActionMeta* action = r.services.Action(*svc, rest[1]);
  if (!action) {
    r.sys.Say(base::Sprintf("Error: unknown action %q in service %q\n", rest[1], svc->Name));
    r.sys.Say(base::Sprintf("Run '%s %s --help' for available actions.\n", n, svc->Name));
    printUpdateHint(r.sys);
    return 2;
  }
  if (!catalog::IsPropertyLevelAction(svc, action) && rest.size() > 2) {
    if (const catalog::VariantMeta* v = catalog::FindVariantOnAction(action, rest[2])) {
      if (hasArg(rest, 3, "--help") || hasArg(rest, 3, "-h")) {
        help::PrintVariantHelp(r.sys, *svc, *action, *v);
        return 0;
      }
      auto params = params::ResolveParams(r.sys, o.Args, o.File, {rest.begin() + 3, rest.end()});
      if (params) params = catalog::MergeFixedParams(*params, v->FixedParams);
      if (!params) {
        r.sys.Say(base::Sprintf("Error: %v\n", params.error()));
        return 2;
      }
      return executeToolCall(r, action->Tool, *params, false, o);
    }
    if (!action->Variants.empty() && !rest[2].starts_with('-')) {
      r.sys.Say(
          base::Sprintf("Error: unknown operation type %q for %s %s\n", rest[2], svc->Name, action->Name));
      help::PrintActionHelp(r.sys, *svc, *action);
      printUpdateHint(r.sys);
      return 2;
    }
  }
  if (hasArg(rest, 2, "--help") || hasArg(rest, 2, "-h")) {
    help::PrintActionHelp(r.sys, *svc, *action);
    return 0;
  }
  auto params = params::ResolveParams(r.sys, o.Args, o.File, {rest.begin() + 2, rest.end()});
  if (!params) {
    r.sys.Say(base::Sprintf("Error: %v\n", params.error()));
    return 2;
  }
  return executeToolCall(r, action->Tool, *params, false, o);
}

int runRawCall(run& r, const std::vector<std::string>& args, const client::Options& o) {
  const std::string& n = r.sys.S->CLIName;
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    r.sys.Say(base::Sprintf("Usage: %s call <tool_name> [json_params]\n", n));
    r.sys.Say("\nDirectly call a tool by its API command name.\n");
    r.sys.Say("\nExamples:\n");
    r.sys.Say(base::Sprintf("  %s call check_skill_update version=1.0.0\n", n));
    r.sys.Say(base::Sprintf(
        "  %s call search_files --args '{\"keyword\":\"test\",\"type\":\"all\",\"page_size\":10}'\n", n));
    r.sys.Say(base::Sprintf("  %s call search_files '{\"keyword\":\"test\"}' --timeout 60000\n", n));
    return 0;
  }
  std::string tool = args[0];
  std::map<std::string, std::string> fixed;
  if (auto hit = r.services.LookupVariantAlias(tool)) {
    tool = hit->Action->Tool;
    fixed = hit->Variant->FixedParams;
  }
  auto params = params::ResolveParams(r.sys, o.Args, o.File, {args.begin() + 1, args.end()});
  if (params) params = catalog::MergeFixedParams(*params, fixed);
  if (!params) {
    r.sys.Say(base::Sprintf("Error: %v\n", params.error()));
    return 2;
  }
  return executeToolCall(r, tool, *params, args[0] == "check_skill_update", o);
}

}  // namespace

Extracted ExtractGlobalOpts(const sys::System& sys, const std::vector<std::string>& args) {
  Extracted out;
  client::Options& o = out.Opts;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    std::string* text = nullptr;
    if (a == "--args")
      text = &o.Args;
    else if (a == "--file")
      text = &o.File;
    else if (a == "--host")
      text = &o.Host;
    else if (a == "--appid")
      text = &o.AppID;
    else if (a == "--token")
      text = &o.Token;
    else if (a == "--trace")
      text = &o.Trace;
    else if (a == "--output")
      text = &o.Output;
    else if (a == "--endpoint")
      text = &o.Endpoint;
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
  return Main(sys, catalog::Catalog::Shipped(), args);
}

int Main(sys::System& sys, catalog::Catalog& services, const std::vector<std::string>& args) {
  auto [rest, opts] = ExtractGlobalOpts(sys, args);
  run r(sys, services);
  r.c.SetAppID(opts.AppID);
  if (rest.empty() || rest[0] == "--help" || rest[0] == "-h") {
    help::PrintGlobalHelp(sys, services);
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
  if (cmd == "auth") return auth::Run(r.c, r.tokens, after, opts);
  if (cmd == "feedback") return feedback::Run(r.c, r.tokens, after, opts);
  if (cmd == "jsapi" && sys::On(sys.S->JSAPICommandsEnabled)) return jsapi::Run(sys, after, opts);
  return callAction(r, rest, opts);
}

}  // namespace papyra_cli::app
