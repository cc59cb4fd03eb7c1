#include "rer-over/pkg/rootkey/rootkey.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/fmt.h"
#include "base/fs.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/encrypt/encrypt.h"

#ifndef QUILLO_ROOT_KEY_FIXED_PART
#define QUILLO_ROOT_KEY_FIXED_PART "q1Lo-rk-Fx3d-P2!"
#endif

namespace rer_over::pkg::rootkey {

const base::Error errRootKeyNotConfigured = base::New("RootKey not configured yet");

namespace {

struct state {
  std::mutex mu;
  bool initialized = false;
  std::shared_ptr<const defaultRootKey> key;
};

state& st() {
  static state s;
  return s;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// stdLog writes a line the way the process's standard logger does: local time stamp, message,
// line feed unless the message has one.
void stdLog(const std::string& msg) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp + msg;
  if (line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string readComponent(const std::string& dir, const char* name) {
  const std::string path = base::fs::Join({base::fs::Clean(dir), name});
  auto data = base::fs::ReadFile(path);
  if (!data) {
    stdLog(base::Sprintf("read %v failed: %v \n", path, data.error()));
    return "";
  }
  return std::move(*data);
}

std::optional<defaultConfig> dirSource() {
  const std::string dir = env(EnvDir);
  const std::string salt = env(EnvSalt);
  if (dir.empty() || salt.empty()) return std::nullopt;
  return defaultConfig{readComponent(dir, EnvPart1), readComponent(dir, EnvPart2), FixedPart(), salt};
}

std::optional<defaultConfig> envSource() {
  defaultConfig cfg{env(EnvPart1), env(EnvPart2), FixedPart(), env(EnvSalt)};
  if (cfg.part0.empty() || cfg.part1.empty() || cfg.salt.empty()) return std::nullopt;
  return cfg;
}

std::shared_ptr<const defaultRootKey> mustDerive(const defaultConfig& cfg) {
  auto key = newDefaultRootKey(cfg);
  if (!key) {
    stdLog(base::Sprintf("RootKey config invalid: %v", key.error()));
    std::_Exit(1);
  }
  return *key;
}

std::shared_ptr<const defaultRootKey> ensure() {
  auto& s = st();
  std::lock_guard l(s.mu);
  if (!s.initialized) {
    // Both sources are derived, so an invalid directory source ends the process even when the
    // environment source would replace it.
    if (auto cfg = dirSource()) s.key = mustDerive(*cfg);
    if (auto cfg = envSource()) s.key = mustDerive(*cfg);
    s.initialized = true;
  }
  return s.key;
}

}  // namespace

std::string FixedPart() {
  std::string v = env(EnvFixedPart);
  return v.empty() ? std::string(QUILLO_ROOT_KEY_FIXED_PART) : v;
}

base::Result<std::string> defaultRootKey::Decrypt(std::string_view data) const {
  return encrypt::AESOFBDecrypt(key_, data);
}

base::Result<std::string> defaultRootKey::Encrypt(std::string_view data) const {
  return encrypt::AESOFBEncrypt(key_, data);
}

base::Result<std::shared_ptr<const defaultRootKey>> newDefaultRootKey(const defaultConfig& cfg) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"part0", &cfg.part0}, {"part1", &cfg.part1}, {"part2", &cfg.part2}, {"salt", &cfg.salt}};
  for (const auto& [name, value] : fields) {
    if (value->size() < MinComponentLength) {
      return std::unexpected(base::Errorf("component %v with invalid length %v", name, value->size()));
    }
  }
  const size_t n = std::min({cfg.part0.size(), cfg.part1.size(), cfg.part2.size()});
  std::string material(n, '\0');
  for (size_t i = 0; i < n; ++i) material[i] = static_cast<char>(cfg.part0[i] ^ cfg.part1[i] ^ cfg.part2[i]);
  auto key = encrypt::PBKDF2HMACSHA256(material, cfg.salt, Iterations, KeyLength);
  std::fill(material.begin(), material.end(), '\0');
  return std::make_shared<const defaultRootKey>(std::move(key));
}

base::Result<std::string> Encrypt(std::string_view data) {
  auto key = ensure();
  if (!key) return std::unexpected(errRootKeyNotConfigured);
  return key->Encrypt(data);
}

base::Result<std::string> Decrypt(std::string_view data) {
  auto key = ensure();
  if (!key) return std::unexpected(errRootKeyNotConfigured);
  return key->Decrypt(data);
}

base::Result<std::string> DecryptFromBase64(std::string_view data) {
  auto raw = encrypt::StdDecode(data);
  if (!raw) return std::unexpected(raw.error());
  return Decrypt(*raw);
}

bool Noop() { return ensure() == nullptr; }

void ResetForTesting() {
  auto& s = st();
  std::lock_guard l(s.mu);
  s.initialized = false;
  s.key.reset();
}

}  // namespace rer_over::pkg::rootkey
