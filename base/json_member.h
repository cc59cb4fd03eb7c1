// Members of open maps: a document whose keys are not a record's fields (tool arguments, a
// payload the peer keeps as a map) is looked up by exact key, as the peers' maps are. A record
// with known keys is declared for the record codec (base/json_record.h) instead.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace base::json {

// FindMember is the member key of v: null when v is no object or has no member of that key.
const nlohmann::json* FindMember(const nlohmann::json& v, std::string_view key);
const nlohmann::ordered_json* FindMember(const nlohmann::ordered_json& v, std::string_view key);
nlohmann::json* FindMember(nlohmann::json& v, std::string_view key);
nlohmann::ordered_json* FindMember(nlohmann::ordered_json& v, std::string_view key);

}  // namespace base::json
