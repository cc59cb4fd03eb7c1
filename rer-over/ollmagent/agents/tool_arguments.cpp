#include "rer-over/ollmagent/agents/tool_arguments.h"

#include <cmath>
#include <limits>
#include <utility>

#include "base/json.h"
#include "base/json_instances.h"
#include "base/json_member.h"
#include "base/json_record.h"

namespace rer_over::ollmagent::agents {

struct ToolArguments::rep {
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
};

ToolArguments::ToolArguments() : rep_(std::make_unique<rep>()) {}
ToolArguments::~ToolArguments() = default;
ToolArguments::ToolArguments(const ToolArguments& o) : rep_(std::make_unique<rep>(*o.rep_)) {}
ToolArguments& ToolArguments::operator=(const ToolArguments& o) {
  if (this != &o) rep_ = std::make_unique<rep>(*o.rep_);
  return *this;
}
// A moved-from object stays a valid empty one.
ToolArguments::ToolArguments(ToolArguments&& o) noexcept : rep_(std::exchange(o.rep_, std::make_unique<rep>())) {}
ToolArguments& ToolArguments::operator=(ToolArguments&& o) noexcept {
  std::swap(rep_, o.rep_);
  return *this;
}

base::Result<ToolArguments> ToolArguments::Decode(std::string_view text) {
  ToolArguments args;
  if (text.empty()) return args;
  auto doc = base::json::ParseOrdered(text);
  if (!doc) return std::unexpected(doc.error());
  if (doc->is_null()) return args;
  if (!doc->is_object()) {
    return std::unexpected(base::Error(std::make_shared<base::record::TypeMismatch>(
        std::string(base::json::KindName(*doc)), "object")));
  }
  args.rep_->values = std::move(*doc);
  return args;
}

std::vector<std::string> ToolArguments::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(rep_->values.size());
  for (const auto& [k, v] : rep_->values.items()) keys.push_back(k);
  return keys;
}

bool ToolArguments::Has(std::string_view key) const { return base::json::FindMember(rep_->values, key) != nullptr; }

std::optional<std::string> ToolArguments::String(std::string_view key) const {
  const auto* v = base::json::FindMember(rep_->values, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<int64_t> ToolArguments::Int(std::string_view key) const {
  const auto* v = base::json::FindMember(rep_->values, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    // Only a whole number within range is an integer ("3.0", "1e3").
    const double d = v->get<double>();
    if (std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<bool> ToolArguments::Bool(std::string_view key) const {
  const auto* v = base::json::FindMember(rep_->values, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::string> ToolArguments::JSON(std::string_view key) const {
  const auto* v = base::json::FindMember(rep_->values, key);
  if (!v) return std::nullopt;
  return base::json::Marshal(*v);
}

base::Result<std::string> ToolArguments::MarshalJSON() const { return base::json::Marshal(rep_->values); }

}  // namespace rer_over::ollmagent::agents
