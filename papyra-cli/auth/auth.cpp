#include "papyra-cli/auth/auth.h"

#include "adk/sandbox/pty/spawner.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "papyra-cli/doctor/doctor.h"
#include "papyra-cli/help/help.h"
#include "papyra-cli/token/store.h"

namespace papyra_cli::auth {
namespace {

namespace httpclient = rer_over::pkg::httpclient;

constexpr auto kPollLimit = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::seconds(1);

std::optional<std::string_view> memberOf(const std::vector<base::json::Member>& ms, std::string_view key) {
  std::optional<std::string_view> out;
  for (const auto& m : ms) {
    if (m.key == key) out = m.value;
  }
  return out;
}

int64_t intOf(std::optional<std::string_view> raw) {
  if (!raw || raw->empty() || !(raw->front() == '-' || ((*raw)[0] >= '0' && (*raw)[0] <= '9'))) return 0;
  return static_cast<int64_t>(base::ParseFloat(*raw).value_or(0));
}

std::string textOf(std::optional<std::string_view> raw) {
  if (!raw || !raw->starts_with('"')) return "";
  return base::json::Unquote(*raw).value_or("");
}

struct authCmd {
  client::Client& c;
  token::Tokens& tokens;
  sys::System& sys;

  std::string envValue() const { return sys.Env->Get("ORVANE_DOCS_TOKEN"); }

  // tryFallbackToExisting keeps the token in force when there is one other than the new token.
  bool tryFallbackToExisting(std::string_view fresh, const std::string& prefix) {
    const std::string current = tokens.Resolve({});
    if (current.empty() || current == fresh) return false;
    sys.Say(base::Sprintf("%s已跳过。当前已有可用 Token（来源: %s）。\n", prefix, tokens.Source({})));
    return true;
  }

  void checkEnvResidue(std::string_view saved) {
    const std::string e = envValue();
    if (!e.empty() && e != saved) {
      sys.Say("提示: 环境变量 ORVANE_DOCS_TOKEN 存在不同值，建议清除以避免混淆。\n");
      sys.Say(
          "  清除方式: unset ORVANE_DOCS_TOKEN (Linux/macOS) 或 $env:ORVANE_DOCS_TOKEN='' (PowerShell)\n");
    }
    auto user = doctor::UserEnv("ORVANE_DOCS_TOKEN");
    if (user && !user->empty() && *user != saved)
      sys.Say("提示: 用户级注册表存在不同的 ORVANE_DOCS_TOKEN，建议清除以避免混淆。\n");
  }

  // saveTokenPipeline stores the token and reports; true when it was stored. A token that cannot
  // be stored is printed whole, so that it can be passed with --token.
  bool saveTokenPipeline(const std::string& t, token::Check first) {
    auto& store = tokens.Stored();
    bool saved = false;
    if (auto err = store.Save(t)) {
      sys.Say(base::Sprintf("Warning: 无法保存 Token: %v\n", err));
    } else {
      auto back = store.Load();
      if (!back || *back != t) {
        sys.Say("Warning: 存储回读不一致，降级到环境变量...\n");
      } else {
        saved = true;
        if (store.Source() == token::kSourceFile) {
          sys.Say(base::Sprintf("Token 已保存到加密文件 (%s): %s\n", store.FilePath(), token::Mask(t)));
        } else {
          sys.Say(base::Sprintf("Token 已保存到系统密钥链: %s\n", token::Mask(t)));
        }
      }
    }
    if (saved) {
      checkEnvResidue(t);
    } else if (sys::On(sys.S->IgnoreEnvToken)) {
      sys.Print(t);
      sys.Say("无法保存 Token（本构建忽略环境变量）。请使用 --token <token> 参数传递。\n");
      return false;
    } else {
      sys.Env->Set("ORVANE_DOCS_TOKEN", t);
      if (sys.Env->Get("ORVANE_DOCS_TOKEN") != t) {
        sys.Print(t);
        sys.Say("无法保存 Token。请使用 --token <token> 参数传递。\n");
        return false;
      }
      sys.Say("已降级到进程环境变量（仅当前进程有效）。\n");
    }
    const std::string effective = tokens.Resolve({});
    if (!effective.empty() && first != token::Check::RequestFailed) {
      switch (tokens.Verify(effective, c.Endpoint({}), c.Host({}))) {
        case token::Check::Valid:
          sys.Say("Token 验证成功！\n");
          break;
        case token::Check::Invalid:
          sys.Say(base::Sprintf("Warning: 当前生效的 Token 已过期。运行 %s auth status 查看详情。\n",
                                sys.S->CLIName));
          break;
        default:
          sys.Say("Token 已保存。\n");
          break;
      }
    } else if (effective.empty() && first == token::Check::Valid) {
      sys.Say("Token 验证成功！\n");
    }
    tokens.SyncFingerprintAfterManualSave();
    return saved;
  }

  int setToken(const std::vector<std::string>& args) {
    const std::string& n = sys.S->CLIName;
    if (args.empty()) {
      sys.Say(base::Sprintf("Usage: %s auth set-token <token>\n", n));
      sys.Say(base::Sprintf("       echo '<token>' | %s auth set-token -\n", n));
      return 2;
    }
    std::string raw = args[0];
    if (raw == "-") {
      auto in = sys.In->ReadAll();
      if (!in) {
        sys.Say(base::Sprintf("Error: failed to read token from stdin: %v\n", in.error()));
        return 1;
      }
      raw = *in;
    }
    const std::string t = token::SanitizeToken(raw);
    if (t.empty()) {
      sys.Say("Error: token is empty\n");
      return 1;
    }
    if (t.size() < 20) {
      if (tryFallbackToExisting(t, base::Sprintf("Token 长度异常（仅 %d 字符），", t.size()))) return 0;
      sys.Say(base::Sprintf(
          "Error: Token 长度异常（仅 %d 字符），实际 Token 通常超过 100 字符。请检查是否传入了正确的值。\n",
          t.size()));
      return 1;
    }
    sys.Say("验证 Token 有效性...\n");
    const auto check = tokens.Verify(t, c.Endpoint({}), c.Host({}));
    switch (check) {
      case token::Check::Invalid:
        if (tryFallbackToExisting(t, base::Sprintf("传入的 Token 已过期或无效（长度: %d 字符），", t.size())))
          return 0;
        sys.Say("Error: Token 已过期或无效（错误码 400006），请重新获取。\n");
        return 1;
      case token::Check::RequestFailed:
        sys.Say("Warning: 验证请求失败（网络问题），继续保存...\n");
        break;
      case token::Check::Unexpected:
        sys.Say("Warning: 验证返回非预期结果，继续保存...\n");
        break;
      case token::Check::Valid:
        sys.Say("Token 有效。\n");
        break;
    }
    (void)saveTokenPipeline(t, check);
    return 0;
  }

  int status() {
    const std::string effective = tokens.Resolve({});
    const std::string source = effective.empty() ? "" : tokens.Source({});
    auto stored = tokens.Stored().Load();
    const std::string storedValue = stored.value_or("");
    const std::string env = envValue();
    auto user = doctor::UserEnv("ORVANE_DOCS_TOKEN");
    const std::string userValue = user.value_or("");
    base::json::Writer w;
    w.BeginObject();
    w.Key("authenticated").Bool(!effective.empty());
    if (!env.empty() || !userValue.empty()) {
      w.Key("env").BeginObject();
      w.Key("process").Bool(!env.empty());
      w.Key("user_registry").Bool(!userValue.empty());
      if (!env.empty() && !userValue.empty()) w.Key("consistent").Bool(env == userValue);
      w.EndObject();
    }
    if (!storedValue.empty() || source == token::kSourceEnv) {
      w.Key("keychain").BeginObject();
      w.Key("available").Bool(!storedValue.empty());
      w.Key("backend").String(tokens.Stored().Source());
      if (!storedValue.empty()) {
        w.Key("token").String(token::Mask(storedValue));
        w.Key("consistent").Bool(storedValue == effective);
      }
      w.EndObject();
    }
    if (!effective.empty()) w.Key("source").String(source);
    w.Key("token").String(effective.empty() ? "" : token::Mask(effective));
    std::vector<std::string> warnings;
    if (!env.empty() && !userValue.empty() && env != userValue)
      warnings.push_back("进程级环境变量与用户级注册表环境变量不一致");
    if (source == token::kSourceEnv) {
      warnings.push_back(
          base::Sprintf("Token 来源为环境变量，建议使用 %s auth set-token 迁移到系统密钥链", sys.S->CLIName));
    }
    if (!warnings.empty()) w.Key("warning").String(base::Join(warnings, "; "));
    w.EndObject();
    sys.Print(base::json::Normalize(w.str(), "  ").value_or(w.str()) + "\n");
    return 0;
  }

  int logout() {
    tokens.Stored().Delete();
    (void)tokens.DeleteFingerprint();
    sys.Say("已退出登录，Token 已移除。\n");
    return 0;
  }

  struct polled {
    std::string Token;
    int64_t ExpiresIn = 0;
  };

  base::Result<polled> pollForToken(const std::string& code, int64_t seconds) {
    const std::string url = ExchangeURL(sys, tokens);
    const base::Time deadline = sys.Clock->Now() + std::chrono::seconds(seconds);
    int pending = 0;
    while (sys.Clock->Now() < deadline) {
      auto wait = [&] { return sys.Clock->Sleep(sys.Ctx, kPollInterval); };
      auto req = httpclient::NewRequest(sys.Ctx, "POST", url, base::Sprintf("{\"code\":\"%s\"}", code));
      if (!req) {
        if (auto err = wait()) return std::unexpected(err);
        continue;
      }
      req->Headers.Set("Content-Type", "application/json");
      c.SetCommonHeaders(req->Headers);
      auto resp = c.Send(std::move(*req), {.Limit = kPollLimit, .Credentials = true});
      if (!resp) {
        if (auto err = wait()) return std::unexpected(err);
        continue;
      }
      auto body = base::ReadAll(*resp->Body);
      if (!body || resp->StatusCode >= 500) {
        if (auto err = wait()) return std::unexpected(err);
        continue;
      }
      auto ms = base::json::Members(*body);
      if (!ms) {
        if (resp->StatusCode >= 400) {
          return std::unexpected(base::Errorf("authorization request failed with HTTP %d", resp->StatusCode));
        }
        if (auto err = wait()) return std::unexpected(err);
        continue;
      }
      int64_t rc = intOf(memberOf(*ms, "code"));
      std::string tok = textOf(memberOf(*ms, "token"));
      int64_t expires = intOf(memberOf(*ms, "expires_in"));
      std::string message = textOf(memberOf(*ms, "message"));
      if (auto data = memberOf(*ms, "data")) {
        if (auto inner = base::json::Members(*data)) {
          if (rc == 0) rc = intOf(memberOf(*inner, "code"));
          if (tok.empty()) tok = textOf(memberOf(*inner, "token"));
          if (expires == 0) expires = intOf(memberOf(*inner, "expires_in"));
        }
      }
      if (rc == 200 && !tok.empty()) return polled{tok, expires};
      if (rc == 403) return std::unexpected(base::New("enterprise account authorization denied"));
      if (rc == 409) {
        return std::unexpected(
            base::New("本次授权已取消，未写入 Token。Papyra Skill 当前仅支持 VELO 个人账号。请确认已登录 "
                      "VELO 个人账号后重新执行：papyra-cli auth login"));
      }
      if ((rc >= 500 && rc <= 599) || rc == 202 || rc == 0) {
        if (rc == 0 && ++pending % 5 == 0) sys.Say(".");
        if (auto err = wait()) return std::unexpected(err);
        continue;
      }
      return std::unexpected(base::Errorf("authorization failed (code %d): %s", rc,
                                          message.empty() ? "unknown error" : message));
    }
    return std::unexpected(base::Errorf("login timed out after %d seconds", seconds));
  }

  int login(const client::Options& o) {
    const std::string code = GenerateCode(sys);
    auto endpoint = base::ParseURL(sys.S->ToolEndpoint);
    const std::string origin = endpoint ? endpoint->scheme + "://" + endpoint->host : sys.S->ToolEndpoint;
    const std::string guide = origin + "/papyra-auth/auth-guide?auth_code=" + code;
    const std::string rule(70, '=');
    sys.Say("\n" + rule + "\n  VELO 授权 - 获取 Token\n" + rule +
            "\n\n  请在浏览器中打开以下链接确认登录：\n\n");
    sys.Say(base::Sprintf("  %s\n\n", guide));
    sys.Say(rule + "\n\n");
    // The browser is left to itself: its failures change nothing here.
    const std::string cwd = sys.Getwd ? sys.Getwd().value_or("/") : "/";
    if (auto child = adk::sandbox::pty::Spawn({.Program = "xdg-open", .Args = {guide}, .Cwd = cwd})) {
      (void)(*child)->CloseStreams();
    }
    const int64_t seconds = o.OAuthTimeout > 0 ? (o.OAuthTimeout + 999) / 1000 : 300;
    sys.Say(base::Sprintf("等待登录... (最长 %d 分钟)\n", (seconds + 59) / 60));
    auto got = pollForToken(code, seconds);
    if (!got) {
      sys.Say(base::Sprintf("Error: %v\n", got.error()));
      return 1;
    }
    // The token is shown masked once it is stored; in full only when it could not be.
    if (saveTokenPipeline(got->Token, token::Check::Valid)) sys.Print(token::Mask(got->Token) + "\n");
    if (got->ExpiresIn > 0) sys.Say(base::Sprintf("有效期: 约 %d 小时\n", got->ExpiresIn / 3600));
    return 0;
  }
};

}  // namespace

std::string GenerateCode(const sys::System& sys) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto bytes = sys.Random ? sys.Random(32) : base::Result<std::string>(std::string(32, '\0'));
  const std::string b = bytes.value_or(std::string(32, '\0'));
  std::string out;
  for (size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(kHex[static_cast<unsigned char>(b[i]) & 15]);
  }
  return out;
}

std::string ExchangeURL(const sys::System& sys, token::Tokens& tokens) {
  if (!sys.S->ExchangeURLOverride.empty()) return sys.S->ExchangeURLOverride;
  return std::string(base::TrimRight(tokens.SkillDepotAPIBase(), "/")) +
         "/office/v5/ai/skill_depot/velo_auth/exchange";
}

int Run(client::Client& c, token::Tokens& tokens, const std::vector<std::string>& args,
        const client::Options& o) {
  sys::System& sys = c.Sys();
  authCmd cmd{c, tokens, sys};
  const std::string sub = args.empty() ? "" : args[0];
  if (sub.empty() || sub == "--help" || sub == "-h") {
    help::PrintAuthHelp(sys);
    return 0;
  }
  if (sub == "login" && !sys::On(sys.S->AuthLoginDisabled)) return cmd.login(o);
  if (sub == "logout") return cmd.logout();
  if (sub == "status") return cmd.status();
  if (sub == "set-token") return cmd.setToken({args.begin() + 1, args.end()});
  sys.Say(base::Sprintf("Error: unknown auth command %q\n", sub));
  help::PrintAuthHelp(sys);
  return 2;
}

}  // namespace papyra_cli::auth
