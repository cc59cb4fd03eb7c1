// Small rules that several parts of the run pipeline share.
#pragma once

#include <string>
#include <string_view>

#include "rer-over/ollmagent/agui/v3/events.h"

namespace quillo::core::runpipeline {

// cutID keeps an identifier written to a log line to at most 128 bytes.
inline std::string cutID(std::string_view s) { return std::string(s.substr(0, 128)); }

// isInteractionType tells the component types that wait for the user (approval, plan review, mode
// switch, question): a run that ends on one of them is waiting, not finished.
inline bool isInteractionType(std::string_view t) {
  namespace v3 = rer_over::ollmagent::agui::v3;
  switch (v3::ComponentKindOf(t)) {
    case v3::ComponentKind::BashAuth:
    case v3::ComponentKind::PlanReview:
    case v3::ComponentKind::SwitchMode:
    case v3::ComponentKind::AskUserQuestion:
      return true;
    default:
      return false;
  }
}

}  // namespace quillo::core::runpipeline
