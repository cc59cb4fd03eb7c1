// Hidden context that the main agent gives the model beside the user's words: the envelope rules of
// the host environment context (which the server also uses to recognise stored environment
// records), of the notice of edited canvas files and of an expert transition.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace adk::quillo_harness::agents::quilloperch::common {

// MaxSystemInjectBytes bounds every hidden context text, counted in UTF-8 bytes.
inline constexpr size_t MaxSystemInjectBytes = 1 << 20;

// validateHostEnvironmentContext accepts a text that is not empty, at most MaxSystemInjectBytes
// long (counted before trimming) and that, trimmed of white space, begins with
// "<environment_context" (attributes may follow) and ends with "</environment_context>".
base::Error validateHostEnvironmentContext(std::string_view text);

// ValidateEditedCanvasContext and ValidateExpertTransitionContext: the same limits, the envelope
// "<system_reminder>" … "</system_reminder>".
base::Error ValidateEditedCanvasContext(std::string_view text);
base::Error ValidateExpertTransitionContext(std::string_view text);

}  // namespace adk::quillo_harness::agents::quilloperch::common
