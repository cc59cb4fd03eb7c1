#include "adk/quillo-harness/agents/quilloperch/sessionstore/decode.h"

#include "base/fmt.h"

namespace adk::quillo_harness::agents::quilloperch::sessionstore {

namespace agui = rer_over::ollmagent::agui::v3;

base::Result<std::shared_ptr<const agui::Event>> DecodeEvent(std::string_view eventType, std::string_view data) {
  // The agent's session holds no steering records: those are the server's.
  if (agui::IsSteerEvent(eventType)) {
    return std::unexpected(base::New(base::Sprintf("unknown event type: %s", eventType)));
  }
  return agui::DecodeEvent(eventType, data);
}

}  // namespace adk::quillo_harness::agents::quilloperch::sessionstore
