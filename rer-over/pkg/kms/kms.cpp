#include "rer-over/pkg/kms/kms.h"

#include <unistd.h>

#include <mutex>

#include "base/fmt.h"
#include "base/strings.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/kms/zimkms/zimkms.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/metrics/metrics.h"
#include "rer-over/pkg/rootkey/rootkey.h"

#ifndef QUILLO_KMS_UNSECURE_KEY
#define QUILLO_KMS_UNSECURE_KEY ""
#endif

namespace rer_over::pkg::kms {

namespace {

namespace enc = rer_over::pkg::encrypt;
using workkey::WorkKeyPtr;
using KeyMap = std::map<std::string, WorkKeyPtr, std::less<>>;

WorkKeyPtr lookup(const KeyMap& keys, std::string_view name) {
  auto it = keys.find(name);
  return it == keys.end() ? nullptr : it->second;
}

class multipleKeyIDsZIMKMS : public kms {
 public:
  multipleKeyIDsZIMKMS(std::shared_ptr<zimkms::KMSClient> client,
                       const std::map<std::string, std::string>& ids)
      : client_(std::move(client)) {
    for (const auto& [name, keyID] : ids) {
      keys_[name] = workkey::NewLoadingReaderEncryptor(workkey::NewLoadingKeyLoader(
          [c = client_, keyID](const base::Context& ctx) -> base::Result<std::string> {
            auto key = c->GetKey(ctx, keyID);
            if (!key) return std::unexpected(key.error());
            return key->Key;
          }));
    }
  }
  base::Result<std::string> Decrypt(const base::Context& ctx, const std::string& keyID, std::string_view data,
                                    std::span<const DecryptOption>) override {
    return logged(ctx, client_->Decrypt(ctx, keyID, data));
  }
  base::Result<std::string> Encrypt(const base::Context& ctx, const std::string& keyID, std::string_view data,
                                    std::span<const EncryptOption>) override {
    return logged(ctx, client_->Encrypt(ctx, keyID, data));
  }
  WorkKeyPtr GetWorkKey(std::string_view name) override { return lookup(keys_, name); }

 private:
  static base::Result<std::string> logged(const base::Context& ctx, base::Result<std::string> r) {
    if (!r) logs::WithContext(ctx)->Error("zim engima encrypt failed:", r.error().Text());
    return r;
  }
  std::shared_ptr<zimkms::KMSClient> client_;
  KeyMap keys_;
};

class local : public kms {
 public:
  explicit local(const std::map<std::string, std::string>& sealed) {
    for (const auto& [name, value] : sealed) {
      keys_[name] = workkey::NewLoadingReaderEncryptor(workkey::NewLoadingKeyLoader(
          [value](const base::Context&) { return rootkey::DecryptFromBase64(value); }));
    }
  }
  base::Result<std::string> Decrypt(const base::Context&, const std::string&, std::string_view data,
                                    std::span<const DecryptOption>) override {
    return rootkey::Decrypt(data);
  }
  base::Result<std::string> Encrypt(const base::Context&, const std::string&, std::string_view data,
                                    std::span<const EncryptOption>) override {
    return rootkey::Encrypt(data);
  }
  WorkKeyPtr GetWorkKey(std::string_view name) override { return lookup(keys_, name); }

 private:
  KeyMap keys_;
};

base::Result<std::string> localCall(const base::Context& ctx, base::Result<std::string> r) {
  if (!r) logs::WithContext(ctx)->Error("zim local encrypt failed:", r.error().Text());
  return r;
}

// zimKMSLocalEncryptor is one work key of the local kind: the kind's operations under its key id.
class zimKMSLocalEncryptor : public workkey::Encryptor {
 public:
  zimKMSLocalEncryptor(std::string kid, std::shared_ptr<zimkms::LocalClient> kl)
      : kid(std::move(kid)), kl(std::move(kl)) {}
  base::Result<std::string> Decrypt(const base::Context& ctx, std::string_view data) override {
    return localCall(ctx, kl->Decrypt(kid, data));
  }
  base::Result<std::string> Encrypt(const base::Context& ctx, std::string_view data) override {
    return localCall(ctx, kl->Encrypt(kid, data));
  }

 private:
  std::string kid;
  std::shared_ptr<zimkms::LocalClient> kl;
};

class zimKMSLocal : public kms {
 public:
  zimKMSLocal(std::shared_ptr<zimkms::LocalClient> client, const std::map<std::string, std::string>& ids)
      : client_(std::move(client)) {
    for (const auto& [name, keyID] : ids) {
      keys_[name] =
          workkey::NewReaderEncryptorWrapper(std::make_shared<zimKMSLocalEncryptor>(keyID, client_));
    }
  }
  base::Result<std::string> Decrypt(const base::Context& ctx, const std::string& keyID, std::string_view data,
                                    std::span<const DecryptOption>) override {
    return localCall(ctx, client_->Decrypt(keyID, data));
  }
  base::Result<std::string> Encrypt(const base::Context& ctx, const std::string& keyID, std::string_view data,
                                    std::span<const EncryptOption>) override {
    return localCall(ctx, client_->Encrypt(keyID, data));
  }
  WorkKeyPtr GetWorkKey(std::string_view name) override { return lookup(keys_, name); }

 private:
  std::shared_ptr<zimkms::LocalClient> client_;
  KeyMap keys_;
};

struct state {
  std::mutex mu;
  bool initialized = false;
  std::shared_ptr<kms> kind;
  std::mutex unsecureMu;
  WorkKeyPtr unsecure;
};

state& st() {
  static state* s = new state;
  return *s;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// unsecureKey is built once from the setting; a missing or malformed setting fails each use
// instead of falling back to a key built into the program.
WorkKeyPtr unsecureKey() {
  auto& s = st();
  std::lock_guard l(s.unsecureMu);
  if (!s.unsecure) {
    std::string key = env(EnvUnsecureKey);
    if (key.empty()) key = QUILLO_KMS_UNSECURE_KEY;
    base::Error problem;
    if (key.empty()) {
      problem = base::New("unsecure work key not configured");
    } else if (key.size() != 16) {
      problem = base::Errorf("unsecure work key must be 16 bytes, got %d", key.size());
    }
    auto loader = workkey::NewLoadingKeyLoader(
        [problem](const base::Context&) -> base::Result<std::string> { return std::unexpected(problem); });
    if (!problem) loader->SetKey(std::move(key));
    s.unsecure = workkey::NewLoadingReaderEncryptor(loader);
  }
  return s.unsecure;
}

std::vector<std::string> processEnviron() {
  std::vector<std::string> out;
  for (char** e = ::environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

base::Result<std::shared_ptr<kms>> newZIMKMS(const std::string& accessKey, const std::string& secretKey,
                                             const std::string& endpoint,
                                             const std::map<std::string, std::string>& keys) {
  auto appKey = rootkey::DecryptFromBase64(secretKey);
  if (!appKey) return std::unexpected(base::Errorf("new multi-key-id zim kms failed: %w", appKey.error()));
  auto client = zimkms::NewKMSClient(accessKey, *appKey, endpoint);
  if (!client) return std::unexpected(base::Errorf("new multi-key-id zim kms failed: %w", client.error()));
  return std::make_shared<multipleKeyIDsZIMKMS>(std::move(*client), keys);
}

base::Result<std::shared_ptr<kms>> newZIMKMSLocal(const std::string& configPath,
                                                  const std::string& secretPath,
                                                  const std::map<std::string, std::string>& keys) {
  auto client = zimkms::NewLocalClient(configPath, secretPath);
  if (!client) return std::unexpected(base::Errorf("new zim kms local failed: %w", client.error()));
  return std::make_shared<zimKMSLocal>(std::move(*client), keys);
}

// The metrics push client's password hook is replaced when the process starts.
const bool hookInstalled = [] {
  metrics::SetBasicAuthPasswordDecryptor(decryptMetricBasicAuthPassword);
  return true;
}();

}  // namespace

std::map<std::string, std::string> keysFromEnviron(std::span<const std::string> environ) {
  std::map<std::string, std::string> keys;
  for (const auto& entry : environ) {
    if (!entry.starts_with(KeyPrefix)) continue;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq + 1 == entry.size()) continue;
    keys[base::ToLower(entry.substr(KeyPrefix.size(), eq - KeyPrefix.size()))] = entry.substr(eq + 1);
  }
  return keys;
}

base::Result<std::shared_ptr<kms>> initKMS() {
  const std::string type = env(EnvType);
  if (type.empty()) {
    logs::Info("KMS disabled: not configured");
    return std::shared_ptr<kms>();
  }
  const std::string accessKey = env(EnvAccessKey);
  const std::string secretKey = env(EnvSecretKey);
  const std::string endpoint = env(EnvEndpoint);
  const auto environ = processEnviron();
  const auto keys = keysFromEnviron(environ);

  base::Result<std::shared_ptr<kms>> kind;
  if (type == "zim" || type == "local") {
    if (rootkey::Noop()) return std::unexpected(base::New("KMS initialize failed: ROOT KEY not configured"));
    if (keys.empty()) return std::unexpected(base::New("KMS initialize failed: no WORK KEY configured"));
    kind = type == "zim" ? newZIMKMS(accessKey, secretKey, endpoint, keys) : std::make_shared<local>(keys);
  } else if (type == "zim_kms_local") {
    if (keys.empty()) return std::unexpected(base::New("KMS initialize failed: no WORK KEY configured"));
    kind = newZIMKMSLocal(accessKey, secretKey, keys);
  } else {
    return std::unexpected(base::Errorf("KMS initialize failed: unknown type%s", type));
  }
  if (!kind) return kind;
  logs::Infof("KMS initialized: %v, workkeys: %v", type, keys.size());
  return kind;
}

workkey::WorkKeyPtr GetWorkKey(std::string_view name) {
  if (name == UnsecureName) return unsecureKey();
  auto& s = st();
  std::shared_ptr<kms> kind;
  {
    std::lock_guard l(s.mu);
    if (!s.initialized) {
      auto k = initKMS();
      if (!k) logs::Fatal("KMS initialize failed: ", k.error().Text());
      s.kind = std::move(*k);
      s.initialized = true;
    }
    kind = s.kind;
  }
  if (!kind) return std::make_shared<workkey::NoopKms>();
  return kind->GetWorkKey(name);
}

base::Result<std::string> decryptMetricBasicAuthPassword(const std::string& text) {
  if (text.empty()) return std::string();
  auto key = GetWorkKey("config");
  if (!key) return std::unexpected(base::New("work key config not configured"));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(10));
  auto out = key->DecryptFromBase64(ctx, text);
  cancel();
  return out;
}

void ResetForTesting() {
  auto& s = st();
  std::lock_guard l(s.mu);
  s.initialized = false;
  s.kind.reset();
  std::lock_guard u(s.unsecureMu);
  s.unsecure.reset();
}

}  // namespace rer_over::pkg::kms
