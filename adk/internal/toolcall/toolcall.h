// FilterEmptyIDs drops what a provider cannot pair: tool results without a call id, and calls
// without an id (an assistant message left with nothing at all goes too). A history with nothing
// to drop is returned as the very same list, so callers can tell that nothing changed.
#pragma once

#include <memory>
#include <vector>

#include "rer-over/ollmagent/llm/message.h"

namespace adk::internal::toolcall {

using Messages = std::vector<rer_over::ollmagent::llm::Message>;

// FilterEmptyIDs gives messages itself when nothing is dropped or rewritten, else a new list.
std::shared_ptr<const Messages> FilterEmptyIDs(std::shared_ptr<const Messages> messages);

}  // namespace adk::internal::toolcall
