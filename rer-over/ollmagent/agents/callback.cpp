#include "rer-over/ollmagent/agents/callback.h"

namespace rer_over::ollmagent::agents {

void notifyResponseID(Callback& cb, Channel& ch, const std::string& responseID) {
  if (responseID.empty()) return;
  if (auto* r = cb.ResponseIDs()) r->OnResponseID(ch, responseID);
}

void notifyFinishReason(Callback& cb, Channel& ch, llm::FinishReason reason) {
  if (reason == llm::FinishReason::None) return;
  if (auto* f = cb.FinishReasons()) f->OnFinishReason(ch, reason);
}

}  // namespace rer_over::ollmagent::agents
