// Mixing of organisation, user and drive ids for external parties: an id is encoded with Hashids
// under a salt made of the vendor salt and the id's kind, so that ids of one kind do not decode as
// another. Also the tables of external-id kinds and their expiring id-mapping caches.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "qvo/internal/schemas/schemas.h"

namespace qvo::internal::formater {

// saltConf holds the salts of an application; the handlers use VendorSalt only. The kit holds no
// salt of its own.
struct SaltConf {
  std::string AppID;
  std::string AppSalt;
  int64_t IsMix = 0;
  std::string VendorSalt;
};

// encode: "" and "0" unchanged; else the decimal id as Hashids under salt+kind, at least 5 long.
base::Result<std::string> encode(const schemas::MixType& kind, const std::string& salt,
                                 const std::string& id);
// decode is the reverse of encode; a text that decodes to no number fails.
base::Result<std::string> decode(const schemas::MixType& kind, const std::string& salt,
                                 const std::string& mixed);

using MixHandler = std::function<base::Result<std::string>(const std::string& id, const SaltConf& conf)>;

// MixHandlers and DeMixHandlers by kind; "account_id" mixes as "user_id".
const std::map<schemas::MixType, MixHandler>& MixHandlers();
const std::map<schemas::MixType, MixHandler>& DeMixHandlers();

// SupportedExIdTypes: "user_id", "dept_id"; ExIdMixTypes maps each to its mixing kind.
const std::map<schemas::ExIdType, schemas::MixType>& ExIdMixTypes();

// ExpiringMap is an in-memory map whose entries live DefaultTTL; expired entries are swept at most
// every SweepInterval, on use. Safe for concurrent use.
class ExpiringMap {
 public:
  static constexpr base::Duration DefaultTTL = std::chrono::seconds(300);
  static constexpr base::Duration SweepInterval = std::chrono::seconds(600);
  explicit ExpiringMap(const base::Clock* clock = nullptr) : clock_(clock) {}
  void Set(const std::string& key, std::string value, base::Duration ttl = DefaultTTL);
  std::optional<std::string> Get(const std::string& key);
  size_t Len();

 private:
  void sweepLocked(base::Time now);
  const base::Clock& clock() const { return clock_ ? *clock_ : base::RealClock(); }
  const base::Clock* clock_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, base::Time>> m_;
  base::Time lastSweep_{};
};

// ExIdCache is the id-mapping cache of an external-id kind in one direction ("convert", "revert").
ExpiringMap* ExIdCache(const schemas::ExIdType& kind, const std::string& direction);

}  // namespace qvo::internal::formater
