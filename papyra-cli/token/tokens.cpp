#include "papyra-cli/token/tokens.h"

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "papyra-cli/client/trace.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace papyra_cli::token {
namespace {

namespace encrypt = rer_over::pkg::encrypt;

constexpr auto kExchangeLimit = std::chrono::seconds(15);

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// cookieSafe: a session id goes into a Cookie header only when it cannot end the value early or
// break the header.
bool cookieSafe(std::string_view v) {
  for (unsigned char c : v) {
    if (c == ';' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::optional<std::string_view> lastMember(const std::vector<base::json::Member>& ms, std::string_view key) {
  std::optional<std::string_view> out;
  for (const auto& m : ms) {
    if (m.key == key) out = m.value;
  }
  return out;
}

std::string nonEmptyString(std::optional<std::string_view> raw) {
  if (!raw || !raw->starts_with('"')) return "";
  return base::json::Unquote(*raw).value_or("");
}

}  // namespace

std::string ComputeSidFingerprint(std::string_view sid, std::string_view qvo) {
  std::string material = trimmed(sid);
  const std::string q = trimmed(qvo);
  if (!q.empty()) {
    material.push_back('\0');
    material += q;
  }
  if (material.empty()) return "";
  return encrypt::HexEncode(encrypt::SHA256(material));
}

std::string Tokens::ReadEnvToken() const {
  if (sys::On(sys_.S->IgnoreEnvToken)) return "";
  return SanitizeToken(sys_.Env->Get("ORVANE_DOCS_TOKEN"));
}

std::string Tokens::Primary(const client::Options& o) {
  if (!o.Token.empty()) return SanitizeToken(o.Token);
  auto stored = store_.Load();
  if (stored && !stored->empty()) {
    std::string s = SanitizeToken(*stored);
    if (!s.empty()) return s;
  }
  return ReadEnvToken();
}

Check Tokens::Verify(std::string_view token, const std::string& endpoint, const std::string& host) {
  auto got = c_.CallTool({.Endpoint = endpoint,
                          .Tool = "search_files",
                          .Args = R"({"keyword":"__token_probe__","type":"all","page_size":1})",
                          .Token = std::string(token),
                          .Host = host});
  if (!got) return Check::RequestFailed;
  auto ms = base::json::Members(*got);
  if (!ms) return Check::Unexpected;
  auto code = lastMember(*ms, "code");
  if (!code) return Check::Valid;
  auto v = base::ParseFloat(*code);
  if (!v || code->starts_with('"')) return Check::Unexpected;
  if (*v == 0) return Check::Valid;
  if (*v == 400006) return Check::Invalid;
  return Check::Unexpected;
}

std::string Tokens::Resolve(const client::Options& o) {
  if (!o.Token.empty()) return SanitizeToken(o.Token);
  auto loaded = store_.Load();
  const std::string s = loaded ? SanitizeToken(*loaded) : std::string();
  const std::string e = ReadEnvToken();
  if (s.empty()) return e;
  if (e.empty() || e == s) return s;
  return Verify(s, c_.Endpoint(o), c_.Host(o)) == Check::Invalid ? e : s;
}

std::string Tokens::Source(const client::Options& o) {
  if (!o.Token.empty()) return std::string(kSourceFlag);
  auto loaded = store_.Load();
  const std::string s = loaded ? *loaded : std::string();
  const std::string e = ReadEnvToken();
  if (s.empty()) return std::string(e.empty() ? kSourceNone : kSourceEnv);
  if (e.empty() || e == s) return store_.Source();
  return Verify(s, c_.Endpoint(o), c_.Host(o)) == Check::Invalid ? std::string(kSourceEnv) : store_.Source();
}

std::string Tokens::Alternative(std::string_view used) {
  auto loaded = store_.Load();
  if (loaded && !loaded->empty() && *loaded != used) return *loaded;
  const std::string e = ReadEnvToken();
  if (!e.empty() && e != used) return e;
  return "";
}

base::Result<std::string> Tokens::ResolveVeloSid() const {
  const std::string source = trimmed(sys_.S->SidSource);
  if (source.empty() || source == "env") {
    std::string v = trimmed(sys_.Env->Get("VELO_SID"));
    if (v.empty()) v = trimmed(sys_.Env->Get("velo_sid"));
    return v;
  }
  if (source == "quillo") return trimmed(sys_.Env->Get("TMP_QU_UUID"));
  return std::unexpected(base::Errorf("unknown sidSource %q (supported: env, quillo)", source));
}

std::string Tokens::SidVariableName() const {
  return trimmed(sys_.S->SidSource) == "quillo" ? "TMP_QU_UUID" : "VELO_SID";
}

std::string Tokens::ResolveQvoSid() const {
  if (trimmed(sys_.S->SidSource) == "quillo") return "";
  std::string v = trimmed(sys_.Env->Get("QVO_SID"));
  if (v.empty()) v = trimmed(sys_.Env->Get("qvo_sid"));
  return v;
}

std::string Tokens::SkillDepotAPIBase() const {
  std::string v = trimmed(sys_.Env->Get("PAPYRA_SKILLDEPOT_API_BASE"));
  return v.empty() ? sys_.S->SkillDepotAPIBase : v;
}

base::Result<std::string> Tokens::Exchange(std::string_view path, std::string_view sid,
                                           std::string_view qvo) {
  const std::string url = std::string(base::TrimRight(SkillDepotAPIBase(), "/")) +
                          "/office/v5/ai/skill_depot/" + std::string(path);
  auto req = client::httpclient::NewRequest(sys_.Ctx, "POST", url);
  if (!req) return std::unexpected(req.error());
  if (!cookieSafe(sid) || !cookieSafe(qvo)) {
    return std::unexpected(base::New("session id holds \";\" or a control character: not sent"));
  }
  std::string cookie = "velo_sid=" + std::string(sid);
  if (!qvo.empty()) cookie += "; qvo_sid=" + std::string(qvo);
  req->Headers.Set("Cookie", cookie);
  req->Headers.Set("Content-Length", "0");
  auto attached = c_.ApplySkillDepotChannelHeaders(req->Headers);
  if (!attached) return std::unexpected(attached.error());
  auto resp =
      c_.Send(std::move(*req), {.Limit = kExchangeLimit, .ProofAttached = *attached, .Credentials = true});
  if (!resp) return std::unexpected(resp.error());
  auto body = base::ReadAll(*resp->Body);
  if (!body) return std::unexpected(body.error());
  if (resp->StatusCode != 200)
    return std::unexpected(base::Errorf("%s HTTP %d: %s", path, resp->StatusCode, *body));
  auto ms = base::json::Members(*body);
  if (!ms) return std::unexpected(ms.error());
  if (auto code = lastMember(*ms, "code"); code && !code->starts_with('"')) {
    auto v = base::ParseFloat(*code);
    if (v && *v != 0 && *v != 200) {
      std::string message;
      if (auto m = lastMember(*ms, "message"))
        message = m->starts_with('"') ? base::json::Unquote(*m).value_or("") : std::string(*m);
      if (!lastMember(*ms, "message")) message = "<nil>";
      return std::unexpected(
          base::Errorf("%s failed code=%d message=%v", path, static_cast<int64_t>(*v), message));
    }
  }
  if (auto data = lastMember(*ms, "data")) {
    if (auto inner = base::json::Members(*data)) {
      if (auto t = nonEmptyString(lastMember(*inner, "token")); !t.empty()) return t;
    }
  }
  if (auto t = nonEmptyString(lastMember(*ms, "token")); !t.empty()) return t;
  return std::unexpected(base::Errorf("%s response missing token", path));
}

std::string Tokens::exchangeAndStore(std::string_view path, std::string_view sid, std::string_view qvo,
                                     const client::Options& o, bool create) {
  auto got = Exchange(path, sid, qvo);
  if (!got) {
    sys_.Say(base::Sprintf(
        create ? "Warning: 使用 %s 获取 Token 失败: %v\n" : "Warning: 使用 %s 刷新 Token 失败: %v\n",
        SidVariableName(), got.error()));
    return "";
  }
  std::string token = SanitizeToken(*got);
  if (token.empty()) return "";
  if (auto err = PersistRenewedAndFingerprint(token, sid, qvo)) {
    sys_.Say(base::Sprintf(create ? "Warning: Token 已换取但写入本地仓失败: %v\n"
                                  : "Warning: Token 已刷新但写入本地仓失败: %v\n",
                           err));
  } else if (o.Verbose) {
    sys_.Say(base::Sprintf(create ? "debug: obtained SkillDepot token via %s (token/create)\n"
                                  : "debug: refreshed SkillDepot token via %s (token/reset)\n",
                           SidVariableName()));
  }
  return token;
}

std::string Tokens::CreateFromSid(std::string_view sid, std::string_view qvo, const client::Options& o) {
  return exchangeAndStore("token/create", sid, qvo, o, true);
}

std::string Tokens::ResetForSidChange(std::string_view sid, std::string_view qvo, const client::Options& o) {
  return exchangeAndStore("token/reset", sid, qvo, o, false);
}

base::Error Tokens::PersistRenewed(std::string_view token) {
  if (!store_.Save(token)) {
    auto back = store_.Load();
    if (back && *back == token) return {};
  }
  if (sys::On(sys_.S->IgnoreEnvToken)) return base::New("token persist failed (env fallback disabled)");
  sys_.Env->Set("ORVANE_DOCS_TOKEN", std::string(token));
  if (sys_.Env->Get("ORVANE_DOCS_TOKEN") == token) return {};
  return base::New("token persist env fallback failed");
}

base::Error Tokens::PersistRenewedAndFingerprint(std::string_view token, std::string_view sid,
                                                 std::string_view qvo) {
  if (auto err = PersistRenewed(token)) return err;
  if (auto err = SaveFingerprint(ComputeSidFingerprint(sid, qvo)))
    return base::Errorf("sid fingerprint save failed: %w", err);
  return {};
}

std::string Tokens::FingerprintPath() const {
  const std::string dir = sys_.DataDir();
  return dir.empty() ? std::string() : base::fs::Join({dir, "sid.fp"});
}

base::Result<std::string> Tokens::LoadFingerprint() const {
  const std::string path = FingerprintPath();
  if (path.empty()) return std::string();
  auto text = base::fs::ReadFile(path);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return std::string();
    return std::unexpected(text.error());
  }
  return trimmed(*text);
}

base::Error Tokens::SaveFingerprint(std::string_view fp) const {
  const std::string value = trimmed(fp);
  if (value.empty()) return DeleteFingerprint();
  const std::string path = FingerprintPath();
  if (path.empty()) return base::New("cannot determine sid.fp path");
  if (auto err = base::fs::MkdirAll(base::fs::Dir(path), 0700)) return err;
  return base::fs::WriteFileAtomic(path, value + "\n", 0600);
}

base::Error Tokens::DeleteFingerprint() const {
  const std::string path = FingerprintPath();
  if (path.empty()) return {};
  auto err = base::fs::Remove(path);
  if (err && base::Is(err, base::ErrNotExist)) return {};
  return err;
}

bool Tokens::FingerprintMismatch() {
  if (!sys::On(sys_.S->SidSilentRenew)) return false;
  auto sid = ResolveVeloSid();
  if (!sid || sid->empty()) return false;
  auto stored = LoadFingerprint();
  return ComputeSidFingerprint(*sid, ResolveQvoSid()) != stored.value_or("");
}

void Tokens::SyncFingerprintAfterManualSave() {
  if (!sys::On(sys_.S->SidSilentRenew)) return;
  auto sid = ResolveVeloSid();
  if (!sid || sid->empty()) {
    (void)DeleteFingerprint();
    return;
  }
  (void)SaveFingerprint(ComputeSidFingerprint(*sid, ResolveQvoSid()));
}

std::string Tokens::EnsureCallToken(const client::Options& o) {
  if (!o.Token.empty()) return SanitizeToken(o.Token);
  if (!sys::On(sys_.S->SidSilentRenew)) return Primary(o);
  auto sid = ResolveVeloSid();
  if (!sid) {
    sys_.Say(base::Sprintf("Error: %v", sid.error()));
    return "";
  }
  if (sid->empty()) return "";
  const std::string qvo = ResolveQvoSid();
  if (FingerprintMismatch()) {
    store_.Delete();
    return CreateFromSid(*sid, qvo, o);
  }
  std::string t = Primary(o);
  if (t.empty()) t = CreateFromSid(*sid, qvo, o);
  return t;
}

std::optional<std::string> Tokens::TryRefresh(const client::Options& o) {
  if (!sys::On(sys_.S->SidSilentRenew) || renewalTried_) return std::nullopt;
  auto sid = ResolveVeloSid();
  if (!sid) {
    sys_.Say(base::Sprintf("Error: %v", sid.error()));
    return std::nullopt;
  }
  if (sid->empty()) return std::nullopt;
  const std::string qvo = ResolveQvoSid();
  renewalTried_ = true;
  std::string t = ResetForSidChange(*sid, qvo, o);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string Tokens::RetryWithSidRefresh(std::string result, std::string& token, const RetryCall& call,
                                        const client::Options& o) {
  if (!client::IsAuthError(result)) return result;
  auto renewed = TryRefresh(o);
  if (!renewed) return result;
  token = *renewed;
  const base::Time start = sys_.Clock->Now();
  auto again = c_.CallTool({.Endpoint = call.Endpoint,
                            .Tool = call.Tool,
                            .Args = call.Args,
                            .Token = token,
                            .Host = call.Host,
                            .Verbose = call.Verbose,
                            .TimeoutMs = call.TimeoutMs});
  client::AppendTrace(sys_, call.Trace, call.Tool, call.Args, sys_.Clock->Now() - start, again ? *again : "",
                      again ? base::Error() : again.error());
  if (!again) {
    sys_.Say(base::Sprintf("Warning: 刷新后重试失败: %v\n", again.error()));
    return result;
  }
  return std::move(*again);
}

}  // namespace papyra_cli::token
