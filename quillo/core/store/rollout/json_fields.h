// Decoding of the small JSON records of the rollout package (lines, meta.json, the read state) as
// the peers' decoder reads them into typed fields: a key matches its field without regard to ASCII
// case, the last of duplicate keys wins, null leaves a field as it was, and a value of the wrong
// kind, or a number that does not fit, is an error. Internal to the package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillo::core::store::rollout::fields {

// KeyIs compares a decoded key with a field name, ASCII case folded.
bool KeyIs(std::string_view key, std::string_view name);
// TrimSpace removes ASCII white space from both ends.
std::string_view TrimSpace(std::string_view s);
// IsNull: the raw value is the literal null.
inline bool IsNull(std::string_view raw) { return raw == "null"; }

// Int decodes a raw JSON integer of the given width (8 to 64 bits) into out; record and field name
// the place in the error text.
base::Error Int(std::string_view raw, int64_t& out, int bits, std::string_view record,
                std::string_view field);
base::Error String(std::string_view raw, std::string& out, std::string_view record, std::string_view field);
base::Error Bool(std::string_view raw, bool& out, std::string_view record, std::string_view field);
// Int64Array decodes an array of integers (null for the array leaves out empty, null for an element
// gives 0).
base::Error Int64Array(std::string_view raw, std::vector<int64_t>& out, std::string_view record,
                       std::string_view field);

}  // namespace quillo::core::store::rollout::fields
