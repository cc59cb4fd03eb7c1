#include "rer-over/ollmagent/agents/callback.h"

namespace rer_over::ollmagent::agents {

void notifyResponseID(Callback& cb, Channel& ch, const std::string& responseID) {
  if (responseID.empty()) return;
  if (auto* r = cb.ResponseIDs()) r->OnResponseID(ch, responseID);
}

}  // namespace rer_over::ollmagent::agents
