#include "adk/quillo-harness/agents/quilloperch/common/system_inject.h"

#include "base/fmt.h"
#include "base/strings.h"

namespace adk::quillo_harness::agents::quilloperch::common {

base::Error validateHostEnvironmentContext(std::string_view text) {
  if (text.empty()) return base::New("envContext context is empty");
  if (text.size() > MaxSystemInjectBytes) {
    return base::New(base::Sprintf("envContext context exceeds %d bytes", MaxSystemInjectBytes));
  }
  const std::string_view trimmed = base::TrimSpace(text);
  if (!trimmed.starts_with("<environment_context") || !trimmed.ends_with("</environment_context>")) {
    return base::New("envContext context must use an environment_context envelope");
  }
  return {};
}

}  // namespace adk::quillo_harness::agents::quilloperch::common
