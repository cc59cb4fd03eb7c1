// contentString lives apart: it is the one unit of the package that needs the JSON document type.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "quillo/memory/phase1/fold.h"

namespace quillo::memory::phase1 {

std::string contentString(std::string_view raw) {
  const std::string_view t = base::TrimSpace(raw);
  if (t.empty() || t == "null") return {};
  if (t.front() == '"') {
    auto text = base::json::Unquote(t);
    return text ? std::move(*text) : std::string();
  }
  // Any other value is written again the way the content's producer compares it: compact, object
  // keys sorted, <, > and & escaped.
  auto doc = base::json::Parse(t);
  if (!doc) return {};
  return base::json::Marshal(*doc);
}

}  // namespace quillo::memory::phase1
