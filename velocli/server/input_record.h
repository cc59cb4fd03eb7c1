// How an MCP tool's input record is read and published. A record lists its fields once:
//
//   struct SearchInput {
//     std::string query;
//     uint32_t max = 20;                       // the initial value is the default
//     static constexpr std::string_view kRecordName = "SearchInput";
//     template <class S, class V>
//     static void Fields(S& s, V& v) {
//       v("query", s.query, "Search query text ...", Required);
//       v("max", s.max, "Maximum number of results ...");
//     }
//   };
//
// and that list gives the record's JSON schema (SchemaOf, the tool's inputSchema) and the decoder of
// a call's arguments (DecodeArgs). A field's member type is its kind: std::string (text),
// std::optional<std::string>, bool, uint32_t, std::optional<int32_t>, std::optional<double>,
// std::optional<std::vector<double>>, std::optional<JSONValue> (any JSON value).
//
// Decoding visits the arguments' keys in ascending byte order, stops at the first value of the wrong
// kind, then names the first required field that was absent; keys no field names are skipped; null
// leaves an optional field empty. The reasons read as MCP clients of this server know them:
// "missing field `input`", "invalid type: integer `5`, expected a string", "invalid value: integer
// `-1`, expected u32".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velocli::server {

// Field flags: a required field (its key must be there; no default shown), and an optional field
// whose schema shows no default.
inline constexpr unsigned Required = 1;
inline constexpr unsigned HideDefault = 2;

// JSONValue is a field of any JSON value, decoded once: its document (a repeated key holds its
// last value), which the tool bodies read as it is.
struct JSONValue {
  std::shared_ptr<const nlohmann::ordered_json> doc;
};

namespace internal {

enum class Kind { Text, OptText, Flag, Count, OptInt, OptNumber, OptNumberList, OptJSON };

constexpr Kind KindOf(const std::string*) { return Kind::Text; }
constexpr Kind KindOf(const std::optional<std::string>*) { return Kind::OptText; }
constexpr Kind KindOf(const bool*) { return Kind::Flag; }
constexpr Kind KindOf(const uint32_t*) { return Kind::Count; }
constexpr Kind KindOf(const std::optional<int32_t>*) { return Kind::OptInt; }
constexpr Kind KindOf(const std::optional<double>*) { return Kind::OptNumber; }
constexpr Kind KindOf(const std::optional<std::vector<double>>*) { return Kind::OptNumberList; }
constexpr Kind KindOf(const std::optional<JSONValue>*) { return Kind::OptJSON; }

// FieldSlot is one field of a record object: its member, reached through its kind.
struct FieldSlot {
  std::string_view key;
  std::string_view description;
  unsigned flags = 0;
  Kind kind = Kind::Text;
  void* member = nullptr;
};

struct collector {
  std::vector<FieldSlot> slots;
  template <class T>
  void operator()(std::string_view key, T& member, std::string_view description, unsigned flags = 0) {
    slots.push_back({key, description, flags, KindOf(&member), &member});
  }
};

template <class R>
std::vector<FieldSlot> SlotsOf(R& r) {
  collector c;
  R::Fields(r, c);
  return std::move(c.slots);
}

// Decode fills the slots from args (one encoded JSON value; empty: no arguments) and gives the
// reason of a failure.
std::optional<std::string> Decode(std::string_view record, std::string_view args,
                                  std::span<const FieldSlot> slots);
// Schema writes the schema of a record whose slots hold the defaults.
std::string Schema(std::string_view title, std::span<const FieldSlot> slots);

}  // namespace internal

// DecodeArgs reads a call's arguments into the record, or gives the reason it cannot.
template <class R>
std::expected<R, std::string> DecodeArgs(std::string_view args) {
  R r{};
  auto slots = internal::SlotsOf(r);
  if (auto reason = internal::Decode(R::kRecordName, args, slots)) return std::unexpected(std::move(*reason));
  return r;
}

// SchemaOf is the record's JSON schema, made once.
template <class R>
const std::string& SchemaOf() {
  static const std::string schema = [] {
    R r{};
    auto slots = internal::SlotsOf(r);
    return internal::Schema(R::kRecordName, slots);
  }();
  return schema;
}

// EmptyObjectSchema is the schema of a tool that takes no arguments.
std::string_view EmptyObjectSchema();

}  // namespace velocli::server
