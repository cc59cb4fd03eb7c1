#include "unified-tracing/sdk/encrypt/encrypt.h"

#include <chrono>
#include <mutex>

#include "base/fmt.h"
#include "base/io.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/url.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "unified-tracing/sdk/log/log.h"

namespace unified_tracing::sdk::encrypt {

constexpr std::string_view JSONRecordPackage(const void*) { return "encrypt"; }

namespace {

namespace httpclient = ::rer_over::pkg::httpclient;
namespace crypto = ::rer_over::pkg::encrypt;

constexpr auto kL2KeyLifetime = std::chrono::hours(1);
constexpr int64_t kWarnEveryMs = 60000;

struct deriveL2Request {
  std::string KeyVersion;
  std::string ServiceName;
  static constexpr std::string_view kRecordName = "deriveL2Request";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("key_version", s.KeyVersion);
    v("service_name", s.ServiceName);
  }
};

struct deriveL2Response {
  std::string DerivedKey;
  static constexpr std::string_view kRecordName = "deriveL2Response";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("derived_key", s.DerivedKey);
  }
};

const std::string& nativeMissing() {
  static const std::string text =
      "zebsec: native cipher support is required but was not enabled when this program was built";
  return text;
}

// nativeCipher is the native library's place: it is not part of this build.
class nativeCipher final : public SivCipher {
 public:
  base::Error Init() override { return base::New(nativeMissing()); }
  base::Result<std::string> Seal(std::string_view, std::string_view) override {
    return std::unexpected(base::New(nativeMissing()));
  }
};

std::atomic<SivCipherPtr>& cipherSlot() {
  static auto* slot = new std::atomic<SivCipherPtr>();
  return *slot;
}

SivCipherPtr currentCipher() {
  if (auto c = cipherSlot().load()) return c;
  static const SivCipherPtr native = std::make_shared<nativeCipher>();
  return native;
}

const httpclient::HTTPClientPtr& defaultKeyServerClient() {
  static const httpclient::HTTPClientPtr client = httpclient::NewClient();
  return client;
}

void appendU32BE(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

base::Result<std::string> makeSalt(const std::string& userID) {
  if (userID.empty()) {
    auto r = crypto::RandomBytes(16);
    if (!r) return std::unexpected(base::Errorf("generate random salt: %w", r.error()));
    return *r;
  }
  return crypto::SHA256(userID).substr(0, 16);
}

int64_t unixSeconds(base::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

bool IsEncryptableKey(std::string_view key) {
  return key == "gen_ai.input.messages" || key == "gen_ai.output.messages" || key == "gen_ai.tool.input" ||
         key == "gen_ai.tool.output";
}

std::pair<std::string, std::string> KeyServerProvider::BearerTokenMatch(const std::string& serviceName) const {
  if (auto it = ServiceBearerTokens.find(serviceName); it != ServiceBearerTokens.end()) {
    return {it->second, "AuthTokenByServiceName"};
  }
  return {BearerToken, "AuthToken"};
}

base::Result<std::string> KeyServerProvider::FetchL2Key(const std::string& serviceName,
                                                        const std::string& keyVersion) {
  const std::string url = std::string(base::TrimRight(BaseURL, "/")) + "/api/v1/dev/keys/derive";
  auto body = base::record::Marshal(deriveL2Request{.KeyVersion = keyVersion, .ServiceName = serviceName});
  if (!body) return std::unexpected(base::Errorf("marshal request: %w", body.error()));
  auto req = httpclient::NewRequest(Context, "POST", url, std::move(*body));
  if (!req) return std::unexpected(base::Errorf("build request: %w", req.error()));
  req->Headers.Set("Content-Type", "application/json");
  const auto [token, source] = BearerTokenMatch(serviceName);
  if (!token.empty()) req->Headers.Set("Authorization", "Bearer " + token);
  const httpclient::HTTPClientPtr& client = HTTPClient ? HTTPClient : defaultKeyServerClient();
  auto resp = client->Do(std::move(*req));
  if (!resp) return std::unexpected(base::Errorf("key server request: %w", resp.error()));
  if (resp->StatusCode != 200) {
    log::Errorf("key server derive failed: status=%d service_name=%q key_version=%q bearer_source=%q url=%s",
                resp->StatusCode, serviceName, keyVersion, source, internal::AddressForLog(url));
    return std::unexpected(base::Errorf("key server returned %d (service_name=%q key_version=%q bearer_source=%q)",
                                        resp->StatusCode, serviceName, keyVersion, source));
  }
  base::Result<std::string> text = resp->Body ? base::ReadAll(*resp->Body) : std::string();
  if (!text) return std::unexpected(base::Errorf("decode response: %w", text.error()));
  auto decoded = base::record::Decode<deriveL2Response>(*text);
  if (!decoded) return std::unexpected(base::Errorf("decode response: %w", decoded.error()));
  auto key = crypto::StdDecode(decoded->DerivedKey);
  if (!key) return std::unexpected(base::Errorf("decode L2 key: %w", key.error()));
  if (key->size() != 32) return std::unexpected(base::Errorf("L2 key length %d, want 32", key->size()));
  return *key;
}

Option WithLogger(LoggerPtr l) {
  return [l = std::move(l)](Encryptor& e) { e.logger_ = l; };
}

Option WithClock(const base::Clock* clock) {
  return [clock](Encryptor& e) { e.clock_ = clock; };
}

Encryptor::Encryptor(L2KeyProviderPtr provider, std::string serviceName, std::string keyVersion)
    : provider_(std::move(provider)), serviceName_(std::move(serviceName)), keyVersion_(std::move(keyVersion)) {}

std::shared_ptr<Encryptor> NewEncryptor(L2KeyProviderPtr provider, std::string serviceName, std::string keyVersion,
                                        std::vector<Option> opts) {
  auto e = std::make_shared<Encryptor>(std::move(provider), std::move(serviceName), std::move(keyVersion));
  for (const auto& o : opts) {
    if (o) o(*e);
  }
  return e;
}

base::Time Encryptor::now() const { return (clock_ ? *clock_ : base::RealClock()).Now(); }

void Encryptor::SetWindowSize(uint64_t seconds) {
  if (seconds == 0) return;
  std::unique_lock l(mu_);
  windowSize_ = seconds;
}

bool Encryptor::Ready() const {
  std::shared_lock l(mu_);
  return ready_;
}

base::Error Encryptor::ensureL2Key() const {
  bool hadKey = false;
  {
    std::shared_lock l(mu_);
    if (ready_ && now() - l2FetchedAt_ < kL2KeyLifetime) return {};
    hadKey = ready_;
  }
  // The fetch runs under the write lock: every other sealing waits for the one answer.
  std::unique_lock l(mu_);
  if (ready_ && now() - l2FetchedAt_ < kL2KeyLifetime) return {};
  if (!provider_) return base::Errorf("fetch L2 key: %w, service: %s", base::New("no key provider"), serviceName_);
  auto key = provider_->FetchL2Key(serviceName_, keyVersion_);
  if (key) {
    l2Key_ = std::move(*key);
    l2FetchedAt_ = now();
    ready_ = true;
    return {};
  }
  if (!hadKey) return base::Errorf("fetch L2 key: %w, service: %s", key.error(), serviceName_);
  if (logger_) logger_->Warnf(base::Sprintf("ensureL2Key: refresh failed, using stale key: %v", key.error()));
  l2FetchedAt_ = now();  // the next attempt an hour from now
  return {};
}

base::Result<std::string> Encryptor::Encrypt(std::string_view plaintext, const std::string& userID) const {
  return EncryptBytes(plaintext, userID);
}

base::Result<std::string> Encryptor::EncryptBytes(std::string_view plaintext, const std::string& userID) const {
  if (auto err = ensureL2Key()) return std::unexpected(err);
  const base::Time t = now();
  auto salt = makeSalt(userID);
  if (!salt) return std::unexpected(salt.error());
  std::string info;
  std::string key;
  {
    std::shared_lock l(mu_);
    info = base::Sprintf("storage:epoch:%d:%d", windowSize_, static_cast<uint64_t>(unixSeconds(t)) / windowSize_);
    auto derived = crypto::HKDFSHA256(l2Key_, *salt, info, 32);
    if (!derived) return std::unexpected(derived.error());
    key = std::move(*derived);
  }
  auto sealed = internal::zebsecEncryptSiv(key, plaintext);
  if (!sealed) return std::unexpected(sealed.error());
  const std::string identity = serviceName_ + ":key_ver:" + keyVersion_;
  std::string env;
  env.reserve(16 + 8 + info.size() + identity.size() + sealed->size());
  env += *salt;
  appendU32BE(env, static_cast<uint32_t>(info.size()));
  env += info;
  appendU32BE(env, static_cast<uint32_t>(identity.size()));
  env += identity;
  env += *sealed;
  return crypto::StdEncode(env);
}

otel::Attribute Encryptor::EncryptAttr(const std::string& key, const std::string& value,
                                       const std::string& userID) const {
  if (!IsEncryptableKey(key)) return otel::StringAttribute(key, value);
  auto sealed = Encrypt(value, userID);
  if (sealed) return otel::StringAttribute(key + ".s", std::move(*sealed));
  warnEncryptFailed(key, sealed.error());
  return otel::StringAttribute(key, std::string(SealFailedValue));
}

void Encryptor::warnEncryptFailed(const std::string& key, const base::Error& err) const {
  const int64_t nowMs = base::UnixMilli(now());
  int64_t last = lastWarnMs_.load();
  if (nowMs - last < kWarnEveryMs) return;
  // One compare-and-swap: of concurrent failures, only the winner logs.
  if (!lastWarnMs_.compare_exchange_strong(last, nowMs)) return;
  if (logger_) logger_->Warnf(base::Sprintf("EncryptAttr: encryption failed for key %q, value redacted: %v", key, err));
}

base::Error ZebsecInit() { return currentCipher()->Init(); }
base::Error ZebsecInitFromEnv() { return ZebsecInit(); }

namespace internal {

SivCipherPtr SetSivCipher(SivCipherPtr cipher) { return cipherSlot().exchange(std::move(cipher)); }

base::Result<std::string> zebsecEncryptSiv(std::string_view key, std::string_view plaintext) {
  return currentCipher()->Seal(key, plaintext);
}

std::string AddressForLog(const std::string& raw) {
  std::string s = raw.substr(0, raw.find_first_of("?#"));
  const size_t scheme = s.find("://");
  const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t hostEnd = std::min(s.find('/', hostStart), s.size());
  const size_t at = s.rfind('@', hostEnd == 0 ? 0 : hostEnd - 1);
  if (at != std::string::npos && at >= hostStart && at < hostEnd) s.erase(hostStart, at + 1 - hostStart);
  return s;
}

std::string ScrubAddress(std::string text, const std::string& raw) {
  const std::string safe = AddressForLog(raw);
  if (safe == raw) return text;
  if (auto u = base::ParseURL(raw); u && !u->String().empty() && u->String() != raw) {
    text = base::ReplaceAll(text, u->String(), safe);
  }
  return base::ReplaceAll(text, raw, safe);
}

}  // namespace internal

}  // namespace unified_tracing::sdk::encrypt
