#include "rer-over/ollmagent/agents/tool_arguments.h"

#include <cmath>
#include <utility>

#include "rer-over/pkg/collections/ordered_map.h"

namespace rer_over::ollmagent::agents {

namespace collections = rer_over::pkg::collections;

struct ToolArguments::rep {
  collections::AnyMap values;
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
  if (base::Error err = args.rep_->values.UnmarshalJSON(text)) return std::unexpected(err);
  return args;
}

std::vector<std::string> ToolArguments::Keys() const { return rep_->values.Keys(); }

bool ToolArguments::Has(std::string_view key) const { return rep_->values.Contains(std::string(key)); }

std::optional<std::string> ToolArguments::String(std::string_view key) const {
  auto [v, ok] = rep_->values.Get(std::string(key));
  if (!ok || v.kind() != collections::Any::Kind::String) return std::nullopt;
  return v.AsString();
}

std::optional<int64_t> ToolArguments::Int(std::string_view key) const {
  auto [v, ok] = rep_->values.Get(std::string(key));
  if (!ok) return std::nullopt;
  switch (v.kind()) {
    case collections::Any::Kind::Int:
      return v.AsInt();
    case collections::Any::Kind::Double: {
      // Decoded numbers are doubles; only a whole number within range is an integer.
      const double d = v.AsDouble();
      if (std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

std::optional<bool> ToolArguments::Bool(std::string_view key) const {
  auto [v, ok] = rep_->values.Get(std::string(key));
  if (!ok || v.kind() != collections::Any::Kind::Bool) return std::nullopt;
  return v.AsBool();
}

std::optional<std::string> ToolArguments::JSON(std::string_view key) const {
  auto [v, ok] = rep_->values.Get(std::string(key));
  if (!ok) return std::nullopt;
  std::string out;
  if (collections::detail::appendAny(out, v)) return std::nullopt;
  return out;
}

base::Result<std::string> ToolArguments::MarshalJSON() const { return rep_->values.MarshalJSON(); }

}  // namespace rer_over::ollmagent::agents
