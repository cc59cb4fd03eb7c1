// EventList: a session's stored agent-UI events, the form the host and the tools' hidden context
// both name, kept apart from host.h so that naming it does not bring in the host's interfaces.
#pragma once

#include <memory>
#include <vector>

#include "rer-over/ollmagent/agui/v3/events.h"

namespace adk::runtime::desktop {

// EventList is a session's stored agent-UI events, oldest first.
using EventList = std::vector<std::shared_ptr<const rer_over::ollmagent::agui::v3::Event>>;

}  // namespace adk::runtime::desktop
