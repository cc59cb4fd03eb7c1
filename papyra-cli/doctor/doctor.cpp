#include "papyra-cli/doctor/doctor.h"

#include "base/fmt.h"
#include "base/strings.h"
#include "base/time.h"
#include "papyra-cli/client/identity.h"
#include "papyra-cli/upgrade/upgrade.h"

namespace papyra_cli::doctor {
namespace {

namespace httpclient = rer_over::pkg::httpclient;

std::string line(std::string_view label, std::string_view value) {
  return base::Sprintf("  %-20s %s\n", label, value);
}

// remaining is what is left of a day, cut to whole minutes, as a duration ("23h0m0s").
std::string remaining(base::Duration age) {
  auto left = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::hours(24) - age);
  return base::FormatDuration(left);
}

}  // namespace

std::string EnvDetail(std::string_view label, std::string_view value) {
  if (value.empty()) return std::string(label) + ": 未设置";
  return base::Sprintf("%s: %s", label, token::Mask(value));
}

base::Result<std::string> UserEnv(std::string_view) {
  return std::unexpected(base::New("not supported on this platform"));
}
base::Result<std::string> SystemEnv(std::string_view) {
  return std::unexpected(base::New("not supported on this platform"));
}

Diagnosis TokenDoctor(client::Client& c, token::Tokens& tokens, const client::Options& o) {
  sys::System& sys = c.Sys();
  const std::string& name = sys.S->CLIName;
  Diagnosis d;
  const std::string processValue = sys.Env->Get("ORVANE_DOCS_TOKEN");
  d.Checks.push_back({"process_env", !processValue.empty(), EnvDetail("进程级环境变量", processValue)});
  auto user = UserEnv("ORVANE_DOCS_TOKEN");
  const std::string userValue = user.value_or("");
  const bool userOK = user.has_value() && !userValue.empty();
  d.Checks.push_back({"user_env", userOK, EnvDetail("用户级环境变量（注册表）", userValue)});
  auto system = SystemEnv("ORVANE_DOCS_TOKEN");
  const std::string systemValue = system.value_or("");
  d.Checks.push_back({"system_env", system.has_value() && !systemValue.empty(),
                      EnvDetail("系统级环境变量（注册表）", systemValue)});
  auto stored = tokens.Stored().Load();
  const std::string storedValue = stored.value_or("");
  const bool storedOK = stored.has_value() && !storedValue.empty();
  d.Checks.push_back({"keychain", storedOK, EnvDetail("系统密钥链", storedValue)});

  const std::string effective = tokens.Resolve(o);
  bool valid = false;
  if (!effective.empty()) {
    const auto verdict = tokens.Verify(effective, c.Endpoint(o), c.Host(o));
    valid = verdict == token::Check::Valid;
    std::string status;
    switch (verdict) {
      case token::Check::Valid:
        status = "有效";
        break;
      case token::Check::Invalid:
        status = "已过期或无效（400006）";
        break;
      case token::Check::RequestFailed:
        status = "验证请求失败（网络问题）";
        break;
      case token::Check::Unexpected:
        status = "验证返回非预期结果";
        break;
    }
    d.Checks.push_back(
        {"token_valid", valid, base::Sprintf("当前生效 Token: %s — %s", token::Mask(effective), status)});
  } else {
    d.Checks.push_back({"token_valid", false, "未找到任何可用 Token"});
  }

  if (!effective.empty() && valid) {
    std::string source = "系统密钥链";
    if (!storedOK) {
      source = "环境变量";
    } else if (!processValue.empty() && processValue == effective) {
      source = "环境变量（密钥链 Token 已过期，自动降级）";
    }
    d.Summary = base::Sprintf("Token 正常（来源：%s）", source);
    if (!processValue.empty() && storedOK && processValue != storedValue) {
      d.Suggestion = "存在多个 Token 来源，建议清除环境变量统一使用密钥链";
    }
  } else if (!effective.empty()) {
    d.Summary = "Token 无效";
    d.Suggestion = base::Sprintf("请运行 %s auth set-token <token> 重新设置", name);
  } else if (userOK && !storedOK) {
    d.Summary = "用户环境变量已设置但当前进程不可见（需重启终端）";
    d.Suggestion = "将用户级环境变量同步到当前进程";
    d.Fixable = true;
    d.Fix = [&sys, userValue] { sys.Env->Set("ORVANE_DOCS_TOKEN", userValue); };
  } else if (sys::On(sys.S->AuthLoginDisabled)) {
    d.Summary = "未找到任何 Token";
    d.Suggestion = base::Sprintf("请运行 %s auth set-token <token>", name);
  } else {
    d.Summary = "未找到任何 Token";
    d.Suggestion = base::Sprintf("请运行 %s auth set-token <token> 或 %s auth login", name, name);
  }
  return d;
}

void RunDoctor(client::Client& c, token::Tokens& tokens, const client::Options& o) {
  sys::System& sys = c.Sys();
  std::string out = base::Sprintf("%s doctor\n", sys.S->CLIName);
  out += "\n[Headers]\n";
  httpclient::Header h;
  c.SetCommonHeaders(h);
  for (const char* k :
       {"User-Agent", "X-Cli-Version", "X-Client-Id", "X-Request-Source", "X-Client-Source", "X-Run-Id"}) {
    out += line(std::string(k) + ":", h.Get(k));
  }
  for (const char* k : {"X-App-Id", "X-Chat-Id"})
    out += line(std::string(k) + ":", h.Has(k) ? h.Get(k) : "(not sent)");

  out += "\n[Session Context]\n";
  out += line("CWD:", sys.Getwd ? sys.Getwd().value_or("") : "");
  out += base::Sprintf("  %-20s %d\n", "PPID:", sys.Getppid ? sys.Getppid() : 0);
  const std::string idFile = client::ClientIDPath(sys);
  out += line("Client ID File:", idFile.empty() ? "(unavailable - HOME not set)" : idFile);

  out += "\n[Cache]\n";
  const std::string cachePath = upgrade::CachePath(sys);
  if (cachePath.empty()) {
    out += line("Path:", "(unavailable - HOME not set)");
  } else {
    out += line("Path:", cachePath);
    auto cache = upgrade::ReadCache(sys);
    if (cache && cache->Version) {
      out += line("Latest:", cache->Version->Latest);
      if (!cache->Version->InstructionURL.empty())
        out += line("Instruction URL:", cache->Version->InstructionURL);
      out += line("Checked At:", cache->Version->CheckedAt);
      if (upgrade::VersionCacheValid(sys, *cache)) {
        out += base::Sprintf("  %-20s valid (expires in %s)\n",
                             "Status:", remaining(*upgrade::VersionCacheAge(sys, *cache)));
      } else {
        out += line("Status:", "expired");
      }
    } else {
      out += line("Version:", "missing");
    }
  }
  sys.Print(out);

  Diagnosis d = TokenDoctor(c, tokens, o);
  std::string tok = "\n[Token]\n";
  for (const auto& ch : d.Checks) tok += base::Sprintf("  [%s] %s\n", ch.OK ? "+" : "-", ch.Detail);
  tok += base::Sprintf("\n  Summary: %s\n", d.Summary);
  if (!d.Suggestion.empty()) tok += base::Sprintf("  Suggestion: %s\n", d.Suggestion);
  sys.Print(tok);
}

bool UserConfirmed(sys::System& sys) {
  if (!sys.In->IsCharDevice()) return false;
  auto answer = sys.In->ReadLine();
  if (!answer) return false;
  auto words = base::Fields(*answer);
  return !words.empty() && (words[0] == "y" || words[0] == "Y");
}

}  // namespace papyra_cli::doctor
