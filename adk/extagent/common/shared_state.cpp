#include "adk/extagent/common/shared_state.h"

namespace adk::extagent::common {

bool SharedState::TryMarkImageEditEmitted(const std::string& taskID) {
  if (taskID.empty()) return true;
  std::lock_guard lock(imageEditEmittedMu_);
  if (!imageEditEmitted_) imageEditEmitted_.emplace();
  return imageEditEmitted_->insert(taskID).second;
}

bool TryMarkImageEditEmitted(SharedState* state, const std::string& taskID) {
  return state == nullptr || state->TryMarkImageEditEmitted(taskID);
}

}  // namespace adk::extagent::common
