#include "adk/runtime/desktop/operation.h"

#include <nlohmann/json.hpp>

namespace adk::runtime::desktop {

using json = nlohmann::json;

OpValue::OpValue(json doc) : doc_(std::make_shared<const json>(std::move(doc))) {}

json OpValue::ToJSON() const {
  if (doc_) return *doc_;
  json out;
  if (rec_) rec_->AppendJSON(out);
  return out;
}

std::string JSONTypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "int";
    case json::value_t::number_float:
      return "float64";
    case json::value_t::object:
      return "map[string]interface {}";
    case json::value_t::array:
      return "[]interface {}";
    default:
      return "<nil>";
  }
}

std::string OpValue::TypeName() const {
  if (doc_) return JSONTypeName(*doc_);
  if (rec_) return std::string(rec_->TypeName());
  return "<nil>";
}

}  // namespace adk::runtime::desktop
