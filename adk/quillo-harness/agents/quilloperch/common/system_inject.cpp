#include "adk/quillo-harness/agents/quilloperch/common/system_inject.h"

#include "base/fmt.h"
#include "base/strings.h"

namespace adk::quillo_harness::agents::quilloperch::common {

namespace {

base::Error validateEnvelope(std::string_view text, std::string_view kind, std::string_view open,
                             std::string_view close, std::string_view envelopeName) {
  if (text.empty()) return base::New(base::Sprintf("%s context is empty", kind));
  if (text.size() > MaxSystemInjectBytes) {
    return base::New(base::Sprintf("%s context exceeds %d bytes", kind, MaxSystemInjectBytes));
  }
  const std::string_view trimmed = base::TrimSpace(text);
  if (!trimmed.starts_with(open) || !trimmed.ends_with(close)) {
    return base::New(base::Sprintf("%s context must use %s envelope", kind, envelopeName));
  }
  return {};
}

}  // namespace

base::Error validateHostEnvironmentContext(std::string_view text) {
  // The opening tag is matched without its bracket: it may carry attributes.
  return validateEnvelope(text, "envContext", "<environment_context", "</environment_context>",
                          "an environment_context");
}

base::Error ValidateEditedCanvasContext(std::string_view text) {
  return validateEnvelope(text, "editedCanvas", "<system_reminder>", "</system_reminder>", "a system_reminder");
}

base::Error ValidateExpertTransitionContext(std::string_view text) {
  return validateEnvelope(text, "expertTransition", "<system_reminder>", "</system_reminder>",
                          "a system_reminder");
}

}  // namespace adk::quillo_harness::agents::quilloperch::common
