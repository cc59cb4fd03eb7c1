#include "rer-over/pkg/kms/zimkms/zimkms.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/encrypt/encrypt.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/metrics/api/metrics.h"

#ifndef QUILLO_KMS_LOCAL_FIXED_TEXT
#define QUILLO_KMS_LOCAL_FIXED_TEXT "qlo-kms-local-1"
#endif

namespace rer_over::pkg::kms::zimkms {

namespace enc = rer_over::pkg::encrypt;

const base::Error errInvalidKeyID = base::New("invalid keyID");

namespace {

const std::shared_ptr<const metrics::api::LatencyMetric> zimKMSLatency =
    metrics::api::RegisterLatency("zim_kms", {"method", "status", "result"}, {});

constexpr size_t kLoggedBodyLimit = 300;

// maskKeyData hides the value of every "key_data" member, even in a body cut short, so sealed key
// material never reaches a log line.
std::string maskKeyData(std::string_view body) {
  static constexpr std::string_view kName = "\"key_data\"";
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t at = body.find(kName, pos);
    if (at == std::string_view::npos) break;
    size_t i = at + kName.size();
    while (i < body.size() && isSpace(body[i])) ++i;
    if (i >= body.size() || body[i] != ':') {
      out.append(body.substr(pos, i - pos));
      pos = i;
      continue;
    }
    ++i;
    while (i < body.size() && isSpace(body[i])) ++i;
    if (i >= body.size() || body[i] != '"') {
      out.append(body.substr(pos, i - pos));
      pos = i;
      continue;
    }
    out.append(body.substr(pos, i + 1 - pos));
    ++i;
    while (i < body.size() && body[i] != '"') i += body[i] == '\\' ? 2 : 1;
    out += "****";
    pos = std::min(i, body.size());
  }
  out.append(body.substr(pos));
  return out;
}

std::string cutBody(const std::string& s) {
  if (s.size() <= kLoggedBodyLimit) return s;
  return s.substr(0, kLoggedBodyLimit) + "...";
}

}  // namespace

std::string LocalFixedText() {
  const char* v = std::getenv(EnvLocalFixedText);
  return v && *v ? std::string(v) : std::string(QUILLO_KMS_LOCAL_FIXED_TEXT);
}

std::string maskHosts(std::string_view text) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t at = text.find("http", pos);
    if (at == std::string_view::npos) break;
    size_t scheme = 0;
    if (text.substr(at).starts_with("http://")) scheme = 7;
    if (text.substr(at).starts_with("https://")) scheme = 8;
    if (scheme == 0) {
      out.append(text.substr(pos, at + 4 - pos));
      pos = at + 4;
      continue;
    }
    size_t end = at + scheme;
    // The host ends at a path, a blank or the quote closing a quoted URL ("Get \"URL\": ...").
    while (end < text.size() && text[end] != '/' && text[end] != '"' &&
           !std::isspace(static_cast<unsigned char>(text[end])))
      ++end;
    if (end == at + scheme) {  // no host to hide
      out.append(text.substr(pos, end - pos));
    } else {
      out.append(text.substr(pos, at + scheme - pos)).append("****");
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

base::Error KMSConfig::Validate() const {
  if (AppID.empty()) return base::Errorf("zim kms config invalid: no %s", "AppID");
  if (AppKey.empty()) return base::Errorf("zim kms config invalid: no %s", "AppKey");
  if (Host.empty()) return base::Errorf("zim kms config invalid: no %s", "Host");
  return {};
}

std::string token(std::string_view appID, std::string_view appKey) {
  nlohmann::ordered_json header;
  header["typ"] = "JWT";
  header["alg"] = "HS256";
  header["app_id"] = std::string(appID);
  const std::string signing = enc::RawURLEncode(base::json::Marshal(header)) + "." + enc::RawURLEncode("{}");
  return signing + "." + enc::RawURLEncode(enc::HMACSHA256(appKey, signing));
}

// reply holds the fields of both reply records; typeName says which one it is for the debug line.
struct KMSClient::reply {
  std::string typeName;
  bool hasKeyData = false;
  std::string KeyData, KeyID, KeyDesc, Result;

  const std::string& GetResult() const { return Result; }

  base::Error Decode(const std::string& body) {
    auto parsed = base::json::Parse(body);
    if (!parsed) return parsed.error();
    const nlohmann::json& j = *parsed;
    if (j.is_null()) return {};
    if (!j.is_object())
      return base::New(base::json::MismatchText(typeName, "object", base::json::KindName(j)));
    auto field = [&](const char* key, const char* name, std::string& dst) -> base::Error {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return {};
      if (!it->is_string()) {
        return base::New(
            base::json::MismatchText(std::string(typeName) + "." + key, "string", base::json::KindName(*it)));
      }
      (void)name;
      dst = it->get<std::string>();
      return {};
    };
    if (hasKeyData) {
      if (auto err = field("key_data", "KeyData", KeyData)) return err;
    }
    if (auto err = field("key_id", "KeyID", KeyID)) return err;
    if (hasKeyData) {
      if (auto err = field("key_descr", "KeyDesc", KeyDesc)) return err;
    }
    return field("result", "Result", Result);
  }

  // GoString prints the record field by field; the sealed key data is masked.
  std::string GoString() const {
    if (hasKeyData) {
      return base::Sprintf("zimkms.%s{KeyData:%q, KeyID:%q, KeyDesc:%q, Result:%q}", typeName,
                           KeyData.empty() ? "" : "****", KeyID, KeyDesc, Result);
    }
    return base::Sprintf("zimkms.%s{KeyID:%q, Result:%q}", typeName, KeyID, Result);
  }
};

KMSClient::KMSClient(KMSConfig cfg, Options opts)
    : httpClient_(std::move(opts.httpClient)),
      clock_(opts.clock ? opts.clock : &base::RealClock()),
      appID_(std::move(cfg.AppID)),
      appKey_(std::move(cfg.AppKey)),
      host_(std::move(cfg.Host)) {
  if (!httpClient_) {
    httpClient_ = httpclient::NewClient({.Timeout = RequestTimeout});
  }
}

base::Result<std::shared_ptr<KMSClient>> NewKMSClient(const std::string& appID, const std::string& appKey,
                                                      const std::string& host, KMSClient::Options opts) {
  KMSConfig cfg{appID, appKey, host};
  if (auto err = cfg.Validate()) return std::unexpected(err);
  if (!cfg.Host.starts_with("http")) cfg.Host = "http://" + cfg.Host;
  return std::make_shared<KMSClient>(std::move(cfg), std::move(opts));
}

base::Error KMSClient::jsonCall(const base::Context& ctx, const std::string& method, const std::string& path,
                                std::string body, reply& out) {
  const std::string url = host_ + path;
  auto req = httpclient::NewRequest(ctx, method, url, std::move(body));
  if (!req) return req.error();
  req->Headers.Set("Authorization", base::Sprintf("Bearer %s", token(appID_, appKey_)));
  req->Headers.Set("Content-Type", "application/json");

  auto log = logs::WithContext(ctx);
  const std::string maskedURL = maskHosts(url);
  const std::string methodLabel = method + "_https://******/api/workkey";

  const base::Time start = clock_->Now();
  auto resp = httpClient_->Do(std::move(*req));
  const base::Duration cost = clock_->Now() - start;

  std::string status = "5xx";
  std::string result = "unknown";
  struct recordLatency {
    const base::Duration& cost;
    const std::string& method;
    const std::string& status;
    const std::string& result;
    ~recordLatency() { zimKMSLatency->Collect(cost, {method, status, result}); }
  } record{cost, methodLabel, status, result};

  if (!resp) {
    const base::Error err = resp.error();
    const std::string text = maskHosts(err.Text());
    if (cost >= std::chrono::seconds(1)) {
      log->Errorf("request failed. method: %s, url: %s, cost: %v, error: %s", method, maskedURL,
                  base::FormatDuration(cost), text);
    } else {
      log->Warnf("request failed. method: %s, url: %s, cost: %v, error: %s", method, maskedURL,
                 base::FormatDuration(cost), text);
    }
    return err;
  }

  auto data = base::ReadAll(*resp->Body);
  (void)resp->Body->Close();
  if (!data) {
    log->Errorf("request read response body failed. method: %s, url: %s, header: %v, cost: %v, error: %v",
                method, maskedURL, resp->Headers.String(), base::FormatDuration(clock_->Now() - start),
                maskHosts(data.error().Text()));
    return data.error();
  }
  if (!data->empty()) {
    if (auto err = out.Decode(*data)) {
      log->Errorf("request parse response failed. method: %s, url: %s, header: %v, data: %s, error: %v",
                  method, maskedURL, resp->Headers.String(), cutBody(maskKeyData(*data)), err.Text());
      return err;
    }
  }
  status = std::to_string(resp->StatusCode);
  result = out.GetResult();
  log->Debugf("request %v, raw: %v, reply: %s, http status code: %d", url, maskKeyData(*data), out.GoString(),
              resp->StatusCode);
  if (resp->StatusCode == 200 && out.GetResult() == "ok") return {};
  return base::Errorf("request %v failed: status: %v, result: %v", methodLabel, resp->StatusCode,
                      out.GetResult());
}

base::Result<Key> KMSClient::GetKey(const base::Context& ctx, const std::string& keyID) {
  {
    std::lock_guard l(cacheMu_);
    if (auto it = cache_.find(keyID); it != cache_.end()) return it->second;
  }
  reply r;
  r.typeName = "getKeyResp";
  r.hasKeyData = true;
  if (auto err = jsonCall(ctx, "GET", "/api/workkey?id=" + keyID, "", r)) return std::unexpected(err);
  auto sealed = enc::StdDecode(r.KeyData);
  if (!sealed) return std::unexpected(sealed.error());
  auto opened = enc::AESGCMDecrypt(*sealed, enc::SHA256(appKey_));
  if (!opened) return std::unexpected(opened.error());
  auto keyBytes = enc::RawStdDecode(*opened);
  if (!keyBytes) return std::unexpected(keyBytes.error());
  Key key{r.KeyID, std::move(*keyBytes), r.KeyDesc};
  std::lock_guard l(cacheMu_);
  cache_[keyID] = key;
  return key;
}

base::Result<std::string> KMSClient::Encrypt(const base::Context& ctx, const std::string& keyID,
                                             std::string_view data) {
  auto key = GetKey(ctx, keyID);
  if (!key) return std::unexpected(key.error());
  return enc::AESOFBEncrypt(key->Key, data);
}

base::Result<std::string> KMSClient::Decrypt(const base::Context& ctx, const std::string& keyID,
                                             std::string_view data) {
  auto key = GetKey(ctx, keyID);
  if (!key) return std::unexpected(key.error());
  return enc::AESOFBDecrypt(key->Key, data);
}

base::Result<std::string> KMSClient::CreateKey(const base::Context& ctx, const std::string& desc) {
  nlohmann::ordered_json req;
  req["descr"] = desc;
  reply r;
  r.typeName = "createKeyResp";
  if (auto err = jsonCall(ctx, "POST", "/api/workkey", base::json::Marshal(req), r)) return std::unexpected(err);
  return r.KeyID;
}

std::string makeKey(std::string_view fixedText, std::string_view config, std::string_view secret) {
  std::string all;
  all.reserve(fixedText.size() + config.size() + secret.size());
  all.append(fixedText).append(config).append(secret);
  return enc::HexEncode(enc::MD5(all));
}

base::Result<std::string> makeRootKey(const std::string& configPath, const std::string& secretPath) {
  constexpr std::string_view blanks = " \r\n\t";
  auto config = base::fs::ReadFile(configPath);
  if (!config) return std::unexpected(config.error());
  auto secret = base::fs::ReadFile(secretPath);
  if (!secret) return std::unexpected(secret.error());
  return makeKey(LocalFixedText(), base::Trim(*config, blanks), base::Trim(*secret, blanks));
}

base::Result<std::shared_ptr<LocalClient>> NewLocalClient(const std::string& configPath,
                                                          const std::string& secretPath) {
  auto root = makeRootKey(configPath, secretPath);
  if (!root) return std::unexpected(root.error());
  return std::make_shared<LocalClient>(configPath, secretPath, std::move(*root));
}

base::Result<std::string> LocalClient::getBusinessKey(const std::string& keyID) {
  if (keyID.empty()) return std::unexpected(errInvalidKeyID);
  std::lock_guard l(mutex_);
  if (auto it = cache_.find(keyID); it != cache_.end()) return it->second;
  auto sealed = enc::StdDecode(keyID);
  if (!sealed) return std::unexpected(sealed.error());
  auto key = enc::AESGCMDecrypt(*sealed, rootKey_);
  if (!key) return std::unexpected(key.error());
  cache_.emplace(keyID, *key);
  return key;
}

base::Result<std::string> LocalClient::Encrypt(const std::string& keyID, std::string_view data) {
  auto key = getBusinessKey(keyID);
  if (!key) return std::unexpected(key.error());
  return enc::AESGCMEncrypt(data, *key);
}

base::Result<std::string> LocalClient::Decrypt(const std::string& keyID, std::string_view data) {
  auto key = getBusinessKey(keyID);
  if (!key) return std::unexpected(key.error());
  return enc::AESGCMDecrypt(data, *key);
}

}  // namespace rer_over::pkg::kms::zimkms
