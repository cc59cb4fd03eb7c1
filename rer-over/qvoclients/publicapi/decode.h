// What the package's calls share: reading the envelope's data into a record and putting ids into
// paths. Package-internal.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fmt.h"
#include "base/json_record.h"

namespace rer_over::qvoclients::publicapi::internal {

// DecodeData reads the envelope's data into a record; no data is the empty record.
template <class T>
base::Result<T> DecodeData(const base::Result<std::string>& data) {
  if (!data) return std::unexpected(data.error());
  T out{};
  if (data->empty()) return out;
  if (auto err = base::record::UnmarshalValue(*data, out))
    return std::unexpected(base::Errorf("publicapi: decode response: %w", err));
  return out;
}

// PathSegment escapes an id as one path segment. A dot segment survives escaping, and the
// transport's dot-segment removal would send the request, credential and all, to another path.
base::Result<std::string> PathSegment(std::string_view what, const std::string& id);
// PathSegments escapes each segment of a path and keeps its slashes; a "." or ".." segment is
// refused as PathSegment refuses it.
base::Result<std::string> PathSegments(std::string_view what, const std::string& path);

}  // namespace rer_over::qvoclients::publicapi::internal
