// The session store's event decoder: one stored agent-UI event, kept as its type name and its JSON
// payload, read back into the typed event of the agent runtime. The server's own decoder hands
// every type it does not handle itself to this one.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace adk::quillo_harness::agents::quilloperch::sessionstore {

// DecodeEvent decodes a "run.start", "run.end", "turn.start", "turn.end", "force.stop",
// "user.input", "component.start", "component.content" or "component.end" payload. Any other type
// fails with "unknown event type: <type>". A user input keeps its payload undecoded (white space
// around it dropped), and a payload that is not one JSON value returns the decoder's error as it
// is; for the other types a payload that does not decode fails with
// "unmarshal event <type>: <decoder error>". Free-form members (payload, delta, full_content) come
// back as a text for a JSON string, as raw JSON for any other value and absent for null.
base::Result<std::shared_ptr<const rer_over::ollmagent::agui::v3::Event>> DecodeEvent(std::string_view eventType,
                                                                                      std::string_view data);

}  // namespace adk::quillo_harness::agents::quilloperch::sessionstore
