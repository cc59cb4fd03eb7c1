// What the operator's handler files share: the future and the payload readers.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/signal.h"
#include "quillo/core/agent/local_operator.h"

namespace quillo::core::agent {

// future is resolved once, by the handler or by the end of the operation's context.
class LocalOperator::future final : public adk::extagent::common::Future {
 public:
  void resolve(OpValue v, base::Error err = {}, base::Error metricErr = {}) {
    std::call_once(once_, [&] {
      val_ = std::move(v);
      err_ = std::move(err);
      metricErr_ = std::move(metricErr);
      done_.Fire();
    });
  }
  void resolveMap(Json m, base::Error metricErr = {}) { resolve(OpValue(std::move(m)), {}, std::move(metricErr)); }
  base::Result<OpValue> Result() override {
    done_.Wait();
    if (err_) return std::unexpected(err_);
    return val_;
  }
  bool resolved() const { return done_.Fired(); }
  void wait() const { done_.Wait(); }
  // Read only once resolved.
  const OpValue& value() const { return val_; }
  const base::Error& err() const { return err_; }
  const base::Error& metricErr() const { return metricErr_; }

 private:
  std::once_flag once_;
  base::Signal done_;
  OpValue val_;
  base::Error err_;
  base::Error metricErr_;
};

namespace internal {

// The payloads a host operation brings are read with the record codec, leniently as the
// operator always read them: a member of the wrong kind is left empty (and listed in mismatches
// for the operations that refuse it).

// LenientInt is an integer member: an integer, or a number with a fraction cut toward zero; any
// other value (or a number out of range) is none, its type named as the host's refusals name it.
struct LenientInt {
  std::optional<int64_t> Value;
  bool Present = false;      // a member that is not null
  std::string Type = "<nil>";  // "string", "bool", "int", "float64", "map[string]interface {}", ...
  base::Error UnmarshalJSON(std::string_view raw);
  std::string MarshalJSON() const;
};

// FloatOnly is a number member written with a fraction or an exponent (an integer is none).
struct FloatOnly {
  std::optional<double> Value;
  base::Error UnmarshalJSON(std::string_view raw);
  std::string MarshalJSON() const;
};

// PayloadText encodes a payload for the record codec: a floating-point number keeps a fraction
// ("5.0"), so a FloatOnly member still tells it from an integer.
std::string PayloadText(const Json& doc);

// MapPayload reads a payload that is a JSON object; none for any other payload.
template <class T>
std::optional<T> MapPayload(const OpValue& v, std::vector<base::Error>* mismatches = nullptr) {
  const Json* d = v.Doc();
  if (!d || !d->is_object()) return std::nullopt;
  T out;
  (void)base::record::Unmarshal(PayloadText(*d), out, {.Mismatches = mismatches});  // lenient
  return out;
}

// DocRecord reads a document; one that is no object gives an empty record.
template <class T>
T DocRecord(const Json& doc, std::vector<base::Error>* mismatches = nullptr) {
  T out;
  if (doc.is_object()) (void)base::record::Unmarshal(PayloadText(doc), out, {.Mismatches = mismatches});
  return out;
}

inline std::string TypeOf(const OpValue& v) { return v.TypeName(); }

}  // namespace internal
}  // namespace quillo::core::agent
