// Reading the service's JSON answers into the package's records without a document model: raw
// values (message data) stay byte-exact. Decoding follows the service's encoder conventions: keys
// match without regard to case, unknown keys are ignored, null leaves a field as it is, and a value
// of the wrong kind is an error. Package-internal.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rer_over::qvoclients::publicapi::internal {

// FieldReader reads one member's raw JSON value into its destination.
using FieldReader = std::function<base::Error(std::string_view raw)>;

struct Field {
  std::string_view Key;
  FieldReader Read;
};

// ReadObject reads a raw object member by member; null reads as nothing at all.
base::Error ReadObject(std::string_view raw, std::initializer_list<Field> fields);

FieldReader Text(std::string& out);
FieldReader Int64(int64_t& out);
FieldReader Int8(int8_t& out);
FieldReader Bool(bool& out);
// Raw keeps the value's bytes as they are (null too).
FieldReader Raw(std::string& out);

// Elements splits a raw array into its elements' raw values; null is no elements.
base::Result<std::vector<std::string_view>> Elements(std::string_view raw);

// GzipJSON compresses one JSON text, followed by a newline as the service's encoder ends a value,
// into a gzip stream at the default level.
base::Result<std::string> GzipJSON(std::string_view json);

// IsNull tells a raw null.
bool IsNull(std::string_view raw);

// List reads an array whose null elements stay empty, each other element read by readOne.
template <class T>
FieldReader List(std::vector<std::optional<T>>& out, base::Error (*readOne)(std::string_view, T&)) {
  return [&out, readOne](std::string_view raw) -> base::Error {
    auto elems = Elements(raw);
    if (!elems) return elems.error();
    out.clear();
    for (std::string_view e : *elems) {
      if (IsNull(e)) {
        out.emplace_back();
        continue;
      }
      T v{};
      if (auto err = readOne(e, v)) return err;
      out.emplace_back(std::move(v));
    }
    return {};
  };
}

}  // namespace rer_over::qvoclients::publicapi::internal
