// The identities kept for the credentials bound before, in one private file.
#include <map>
#include <mutex>

#include "base/fs.h"
#include "base/json_record.h"
#include "quillo/core/account/account_module.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace quillo::core::account {

namespace {

// keptIdentity is one credential's account as the file holds it.
struct keptIdentity {
  std::string UserID;
  std::string Name;
  static constexpr std::string_view kRecordName = "keptIdentity";
  static constexpr std::string_view kRecordPackage = "account";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("user_id", s.UserID);
    v("name", s.Name);
  }
};

// keptIdentities is the file: the accounts by the digest of their credentials.
struct keptIdentities {
  std::map<std::string, keptIdentity> Accounts;
  static constexpr std::string_view kRecordName = "keptIdentities";
  static constexpr std::string_view kRecordPackage = "account";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("accounts", s.Accounts);
  }
};

// credentialDigest names a credential without holding it: an empty mode is the session-id mode.
std::string credentialDigest(const Credential& c) {
  const std::string mode = c.Mode.empty() ? "velo_sid" : c.Mode;
  return rer_over::pkg::encrypt::HexEncode(rer_over::pkg::encrypt::SHA256(mode + '\0' + c.SID));
}

class fileKnownIdentities final : public KnownIdentities {
 public:
  explicit fileKnownIdentities(std::string path) : path_(std::move(path)) {}

  std::optional<Identity> Recall(const Credential& credential) override {
    std::lock_guard g(mu_);
    keptIdentities all = readLocked();
    auto it = all.Accounts.find(credentialDigest(credential));
    if (it == all.Accounts.end() || it->second.UserID.empty()) return std::nullopt;
    return Identity{.UserID = it->second.UserID, .Name = it->second.Name, .CorpID = ""};
  }

  base::Error Remember(const Credential& credential, const std::optional<Identity>& identity) override {
    std::lock_guard g(mu_);
    keptIdentities all = readLocked();
    const std::string key = credentialDigest(credential);
    if (identity && !identity->UserID.empty())
      all.Accounts[key] = keptIdentity{.UserID = identity->UserID, .Name = identity->Name};
    else if (all.Accounts.erase(key) == 0)
      return {};
    auto text = base::record::Marshal(all);
    if (!text) return text.error();
    if (auto err = base::fs::MkdirAll(base::fs::Dir(path_), base::fs::kPrivateDirMode)) return err;
    return base::fs::WriteSecretFile(path_, *text);
  }

 private:
  keptIdentities readLocked() const {
    auto text = base::fs::ReadFile(path_);
    if (!text) return {};
    return base::record::Decode<keptIdentities>(*text).value_or(keptIdentities{});
  }

  const std::string path_;
  std::mutex mu_;  // one read-change-write at a time
};

}  // namespace

std::string KnownIdentitiesPath(const std::string& dataDir) {
  return base::fs::Join({dataDir, "accounts", "known-identities.json"});
}

std::shared_ptr<KnownIdentities> NewKnownIdentities(std::string path) {
  return std::make_shared<fileKnownIdentities>(std::move(path));
}

}  // namespace quillo::core::account
