#include "rer-over/ollmagent/llm/schema.h"

#include "base/json.h"

namespace rer_over::ollmagent::llm {

base::Result<std::string> MarshalFunctionParameters(const FunctionParameters& p, std::string_view emptyType) {
  base::json::Writer w;
  w.BeginObject().Key("type").String(p.Type.empty() ? emptyType : std::string_view(p.Type)).Key("properties");
  if (p.Properties) {
    auto props = p.Properties->MarshalJSON();
    if (!props) return std::unexpected(props.error());
    w.RawValue(*props);
  } else {
    w.Null();
  }
  w.Key("required");
  if (p.Required) {
    w.BeginArray();
    for (const auto& name : *p.Required) w.String(name);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace rer_over::ollmagent::llm
