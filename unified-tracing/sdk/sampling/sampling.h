// Whether a trace keeps its full content payload (the deferred content attributes of its spans).
// It never decides whether a span is exported: spans whose payload is sampled out still end with
// their other attributes. The decision draws on user and corp allowlists, a rate per service, a
// deterministic ratio on the trace id, cold storage, the deployment namespace and exemption signals
// of a span's own attributes and status (errors and cancellations keep their payload).
//
// Pure functions apart from reading the environment; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "unified-tracing/sdk/otel/otel.h"

namespace unified_tracing::sdk::sampling {

struct ServicePolicy {
  std::string Name;                 // entries with an empty name count for no service
  std::optional<double> SampleRate;  // absent: the configuration's DefaultSampleRate
};

// Config is one snapshot of the sampling configuration; read-only once handed out.
struct Config {
  double DefaultSampleRate = 0;
  std::vector<ServicePolicy> Services;  // a later entry of the same name wins
  std::vector<std::string> UserIDAllowlist;
  std::vector<std::string> CorpIDAllowlist;
  bool ColdStorageEnabled = false;  // every trace keeps its payload

  // RateFor is the rate of a service: the last policy of that name, else the default.
  double RateFor(std::string_view service) const;
  bool UserExempt(std::string_view userID) const;
  bool CorpExempt(std::string_view corpID) const;
  // ServicesFingerprint is the canonical text of the policies: by name in byte order, each as
  // "name"=rate (or =inherit), joined by ";".
  std::string ServicesFingerprint() const;
};

// The same operations on a missing configuration: rate 1, nobody exempt, empty fingerprint.
double RateFor(const Config* cfg, std::string_view service);
bool UserExempt(const Config* cfg, std::string_view userID);
bool CorpExempt(const Config* cfg, std::string_view corpID);
std::string ServicesFingerprint(const Config* cfg);

// KeepFullForHot tells whether the trace keeps its payload: always without a configuration, for
// an allowlisted corp or user, else by TraceIDRatio at the service's rate.
bool KeepFullForHot(std::string_view traceIDHex, std::string_view service, std::string_view userID,
                    std::string_view corpID, const Config* cfg);
// TraceIDRatio keeps a trace when the low 64 bits of its id (32 hexadecimal digits), as a double,
// lie strictly below rate x 2^64. A rate that is NaN, below 0 or above 1 counts as 1; rate 1 keeps
// and 0 drops any id; otherwise an id that does not decode, or is all zero, drops.
bool TraceIDRatio(std::string_view traceIDHex, double rate);
// GrayNamespaceExempt: POD_NAMESPACE, lower-cased, contains "gray" (read at every call).
bool GrayNamespaceExempt();
// AttributeExemptsPayload tells whether one attribute exempts its span: an error status code, an
// "error" that is true, a status description naming a cancellation, a cancelled stream.
bool AttributeExemptsPayload(std::string_view key, const otel::AttributeValue& value);
// containsCancelToken: the text contains "context canceled", "ContextCanceled" or "UserCanceled",
// in any letter case.
bool containsCancelToken(std::string_view text);

// StatusCode numbers a status as the export protocol does: 1 OK, 2 error, 0 anything else.
using StatusCode = uint8_t;
StatusCode statusCodeOf(const otel::AttributeValue& value);

// FieldWhitelist is a versioned list of attribute keys.
class FieldWhitelist {
 public:
  FieldWhitelist(std::string version, const std::vector<std::string>& keys);
  const std::string& Version() const { return version_; }
  const std::vector<std::string>& Keys() const { return keys_; }
  bool Contains(std::string_view key) const;

 private:
  std::string version_;
  std::vector<std::string> keys_;
  std::set<std::string, std::less<>> set_;
};
// WhitelistV1 is the version "v1" whitelist of 46 keys, built once per process.
const FieldWhitelist& WhitelistV1();

}  // namespace unified_tracing::sdk::sampling
