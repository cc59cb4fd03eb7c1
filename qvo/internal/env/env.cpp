#include "qvo/internal/env/env.h"

namespace qvo::internal::env {

const base::Error ErrFieldMissing = base::New("qvo env field missing");

base::Result<FieldValue> Field::GetValue(const base::Context& ctx) const {
  const FieldValue* v = ctx.Value(fieldKey_);
  if (!v) return std::unexpected(ErrFieldMissing);
  return *v;
}

base::Result<std::string> Field::GetString(const base::Context& ctx) const {
  auto v = GetValue(ctx);
  if (!v) return std::unexpected(v.error());
  return v->Value;
}

base::Context Field::WithValue(const base::Context& ctx, std::string value) const {
  return base::WithValue(ctx, fieldKey_, FieldValue{.Key = key_, .Value = std::move(value)});
}

const Field& RealIP() {
  static const Field f("X-Real-IP");
  return f;
}

const Field& UserAgent() {
  static const Field f("User-Agent");
  return f;
}

}  // namespace qvo::internal::env
