#include "qvo/internal/formater/formater.h"

#include <charconv>

#include "base/fmt.h"
#include "qvo/internal/formater/hashids.h"

namespace qvo::internal::formater {

namespace {

constexpr size_t kMinHashLength = 5;

MixHandler mixOf(const char* kind) {
  return [kind](const std::string& id, const SaltConf& conf) { return encode(kind, conf.VendorSalt, id); };
}
MixHandler deMixOf(const char* kind) {
  return [kind](const std::string& id, const SaltConf& conf) { return decode(kind, conf.VendorSalt, id); };
}

}  // namespace

base::Result<std::string> encode(const schemas::MixType& kind, const std::string& salt,
                                 const std::string& id) {
  if (id.empty() || id == "0") return id;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec != std::errc() || p != id.data() + id.size()) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return std::unexpected(base::Errorf("encode value: %s failed, err : %s", id,
                                        base::Sprintf("strconv.ParseInt: parsing %q: %s", id, why)));
  }
  auto h = Hashids::New(salt + kind, kMinHashLength);
  if (!h) return std::unexpected(base::Errorf("encode value: %s failed, err : %s", id, h.error()));
  auto out = h->Encode({n});
  if (!out) return std::unexpected(base::Errorf("encode value: %s failed, err : %s", id, out.error()));
  return *out;
}

base::Result<std::string> decode(const schemas::MixType& kind, const std::string& salt,
                                 const std::string& mixed) {
  if (mixed.empty() || mixed == "0") return mixed;
  auto h = Hashids::New(salt + kind, kMinHashLength);
  if (!h) return std::unexpected(base::Errorf("decode value: %s failed, err : %s", mixed, h.error()));
  auto nums = h->Decode(mixed);
  if (!nums) return std::unexpected(base::Errorf("decode value: %s failed, err : %s", mixed, nums.error()));
  if (nums->empty())
    return std::unexpected(base::Errorf("decode value: %s failed, err : %s", mixed, "no number"));
  return std::to_string(nums->front());
}

const std::map<schemas::MixType, MixHandler>& MixHandlers() {
  static const std::map<schemas::MixType, MixHandler> m{
      {"company_id", mixOf("company_id")}, {"dept_id", mixOf("dept_id")},   {"group_id", mixOf("group_id")},
      {"user_id", mixOf("user_id")},       {"drive_id", mixOf("drive_id")}, {"account_id", mixOf("user_id")}};
  return m;
}

const std::map<schemas::MixType, MixHandler>& DeMixHandlers() {
  static const std::map<schemas::MixType, MixHandler> m{
      {"company_id", deMixOf("company_id")}, {"dept_id", deMixOf("dept_id")},
      {"group_id", deMixOf("group_id")},     {"user_id", deMixOf("user_id")},
      {"drive_id", deMixOf("drive_id")},     {"account_id", deMixOf("user_id")}};
  return m;
}

const std::map<schemas::ExIdType, schemas::MixType>& ExIdMixTypes() {
  static const std::map<schemas::ExIdType, schemas::MixType> m{{"user_id", "user_id"},
                                                               {"dept_id", "dept_id"}};
  return m;
}

void ExpiringMap::sweepLocked(base::Time now) {
  if (now - lastSweep_ < SweepInterval) return;
  lastSweep_ = now;
  std::erase_if(m_, [now](const auto& kv) { return kv.second.second <= now; });
}

void ExpiringMap::Set(const std::string& key, std::string value, base::Duration ttl) {
  const base::Time now = clock().Now();
  std::lock_guard g(mu_);
  sweepLocked(now);
  m_[key] = {std::move(value), now + ttl};
}

std::optional<std::string> ExpiringMap::Get(const std::string& key) {
  const base::Time now = clock().Now();
  std::lock_guard g(mu_);
  sweepLocked(now);
  auto it = m_.find(key);
  if (it == m_.end() || it->second.second <= now) return std::nullopt;
  return it->second.first;
}

size_t ExpiringMap::Len() {
  std::lock_guard g(mu_);
  return m_.size();
}

ExpiringMap* ExIdCache(const schemas::ExIdType& kind, const std::string& direction) {
  static std::map<std::string, ExpiringMap> caches = [] {
    std::map<std::string, ExpiringMap> m;
    for (const char* k : {"user_id", "dept_id"})
      for (const char* d : {"convert", "revert"}) m.try_emplace(std::string(k) + "/" + d);
    return m;
  }();
  auto it = caches.find(kind + "/" + direction);
  return it == caches.end() ? nullptr : &it->second;
}

}  // namespace qvo::internal::formater
