// What the operator's handler files share: the future, payload readers and result maps.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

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

// Member is the member key of an object, or null.
inline const Json* Member(const Json* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(std::string(key));
  return it == obj->end() ? nullptr : &*it;
}
// Text is the member's text, or empty when absent or of another type.
inline std::string Text(const Json* obj, std::string_view key) {
  const Json* m = Member(obj, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}
inline std::optional<bool> Flag(const Json* obj, std::string_view key) {
  const Json* m = Member(obj, key);
  if (m && m->is_boolean()) return m->get<bool>();
  return std::nullopt;
}
// Integer reads an integer or a floating number cut toward zero.
inline std::optional<int64_t> Integer(const Json* m) {
  if (!m) return std::nullopt;
  if (m->is_number_integer()) return m->get<int64_t>();
  if (m->is_number_float()) {
    double d = m->get<double>();
    if (d != d || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}
// Map is the payload's JSON object, or null.
inline const Json* Map(const OpValue& v) {
  const Json* d = v.Doc();
  return d && d->is_object() ? d : nullptr;
}
inline std::string TypeOf(const OpValue& v) { return v.TypeName(); }
inline std::string TypeOfJSON(const Json* m) {
  return m ? adk::extagent::common::JSONTypeName(*m) : std::string("<nil>");
}

}  // namespace internal
}  // namespace quillo::core::agent
