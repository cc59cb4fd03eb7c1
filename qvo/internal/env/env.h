// Request-environment fields kept in a context: the caller's "X-Real-IP" and "User-Agent".
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace qvo::internal::env {

// ErrFieldMissing: "qvo env field missing".
extern const base::Error ErrFieldMissing;

struct FieldValue {
  std::string Key;
  std::string Value;
};

class Field {
 public:
  explicit Field(std::string key) : key_(std::move(key)), fieldKey_("qvo env field") {}
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;
  const std::string& Key() const { return key_; }
  // GetValue is the value stored under this field; ErrFieldMissing when there is none.
  base::Result<FieldValue> GetValue(const base::Context& ctx) const;
  base::Result<std::string> GetString(const base::Context& ctx) const;
  // WithValue stores value under this field.
  base::Context WithValue(const base::Context& ctx, std::string value) const;

 private:
  std::string key_;
  base::ContextKey<FieldValue> fieldKey_;  // private to this field: compared by identity
};

const Field& RealIP();     // "X-Real-IP"
const Field& UserAgent();  // "User-Agent"

}  // namespace qvo::internal::env
