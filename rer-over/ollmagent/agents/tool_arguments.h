// ToolArguments is a tool call's decoded argument object. It is read by key or written back as
// compact JSON; how it holds the values is its own business, so that no tool depends on a dynamic
// value type.
//
//   auto args = agents::ToolArguments::Decode(R"({"path":"a.txt","limit":3})");
//   std::optional<std::string> path = args->String("path");   // "a.txt"
//   std::optional<int64_t> limit = args->Int("limit");        // 3
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rer_over::ollmagent::agents {

class ToolArguments {
 public:
  // An empty argument object.
  ToolArguments();
  ~ToolArguments();
  ToolArguments(const ToolArguments&);
  ToolArguments& operator=(const ToolArguments&);
  ToolArguments(ToolArguments&&) noexcept;
  ToolArguments& operator=(ToolArguments&&) noexcept;

  // Decode reads text as one JSON object; empty text is an empty object; any other JSON fails.
  static base::Result<ToolArguments> Decode(std::string_view text);

  // Keys in the order the call gave them.
  std::vector<std::string> Keys() const;
  bool Has(std::string_view key) const;
  // String, Int, Bool: the member as that type, or nothing when absent or of another type.
  std::optional<std::string> String(std::string_view key) const;
  std::optional<int64_t> Int(std::string_view key) const;
  std::optional<bool> Bool(std::string_view key) const;
  // JSON is the member's value written as compact JSON, or nothing when absent.
  std::optional<std::string> JSON(std::string_view key) const;
  // MarshalJSON writes the whole object as compact JSON, keys in the call's order.
  base::Result<std::string> MarshalJSON() const;

 private:
  struct rep;
  std::unique_ptr<rep> rep_;
};

}  // namespace rer_over::ollmagent::agents
