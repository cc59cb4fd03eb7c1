// The desktop agent's model-call retrier: the host's own when it brings one (RetrierFactory),
// otherwise a back-off channel retrier over the default settings, its notices named by the host's
// ids.
//
//   loop->WithRetrier(desktop::NewChannelRetrier(mgr.get(), [mgr] { return mgr->ID(); }));
#pragma once

#include <functional>
#include <string>

#include "adk/runtime/desktop/host.h"
#include "rer-over/ollmagent/agents/retrier.h"

namespace adk::runtime::desktop {

// NewChannelRetrier: the source's NewRetrier when it offers one that gives a retrier; otherwise
// NewBackoffChannelRetrier of the default settings normalised from an unset record (3 retries, 1 s
// doubling up to 10 s, no jitter, the default retryable and non-retryable codes) with id naming its
// notices. A null source offers nothing.
rer_over::ollmagent::agents::RetrierPtr NewChannelRetrier(SessionContext* source,
                                                          std::function<std::string()> id);

}  // namespace adk::runtime::desktop
