// Small rules that several parts of the run pipeline share.
#pragma once

#include <string>
#include <string_view>

namespace quillo::core::runpipeline {

// cutID keeps an identifier written to a log line to at most 128 bytes.
inline std::string cutID(std::string_view s) { return std::string(s.substr(0, 128)); }

// isInteractionType tells the component types that wait for the user (approval, plan review, mode
// switch, question): a run that ends on one of them is waiting, not finished.
inline bool isInteractionType(std::string_view t) {
  return t == "c_bash_auth" || t == "c_plan_review" || t == "c_switch_mode" || t == "c_ask_user_question";
}

}  // namespace quillo::core::runpipeline
