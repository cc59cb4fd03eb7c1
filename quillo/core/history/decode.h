// DecodeEvent reads one stored history record back into the agent-UI event the agent runtime
// works with: the server's own event types here, every other type through the session store's
// decoder.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace quillo::core::history {

// DecodeEvent decodes a stored event. A "user.input" record yields a user input whose value is
// the payload's agent_input (or AgentInput) member, or the whole payload when it has neither; the
// steer records decode into their events; every other type goes to the session store's decoder,
// which fails with "unknown event type: <type>" for a type it does not know. Decoding errors read
// "unmarshal event <type>: <error>"; a legacy host-environment user input fails with
// "unmarshal event user.input: legacy host environment record requires history adaptation".
base::Result<std::shared_ptr<const rer_over::ollmagent::agui::v3::Event>> DecodeEvent(std::string_view eventType,
                                                                                      std::string_view data);

}  // namespace quillo::core::history
