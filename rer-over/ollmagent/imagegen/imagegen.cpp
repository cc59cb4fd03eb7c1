#include "rer-over/ollmagent/imagegen/imagegen.h"

#include "base/fmt.h"
#include "base/strings.h"

namespace rer_over::ollmagent::imagegen {

base::Result<std::string> NormalizePlanKey(std::string_view plan) {
  const std::string_view key = base::TrimSpace(plan);
  if (key.empty()) return std::string();
  if (key == "max" || key == "plan_max") return std::string("plan_max");
  if (key == "pro" || key == "plan_pro") return std::string("plan_pro");
  return std::unexpected(base::Errorf("unsupported image plan: %s", plan));
}

}  // namespace rer_over::ollmagent::imagegen
