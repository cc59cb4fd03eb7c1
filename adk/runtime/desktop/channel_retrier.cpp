#include "adk/runtime/desktop/channel_retrier.h"

#include "adk/runtime/desktop/glue.h"

namespace adk::runtime::desktop {

namespace agents = rer_over::ollmagent::agents;

agents::RetrierPtr NewChannelRetrier(SessionContext* source, std::function<std::string()> id) {
  if (auto* factory = source ? source->Capabilities().Retriers : nullptr) {
    if (auto own = factory->NewRetrier()) return own;
  }
  // An unset record: every value falls to its default.
  const agents::BackoffRetryConfig cfg = agents::NormalizeBackoffRetryConfig({
      .MaxRetries = -1,
      .RetryDelay = {},
      .MaxRetryDelay = {},
      .RetryableCodes = std::nullopt,
      .NonRetryableCodes = std::nullopt,
      .RespectServerDelay = false,
      .CodeDelays = std::nullopt,
      .JitterFactor = 0,
  });
  return NewBackoffChannelRetrier(std::move(id), cfg);
}

}  // namespace adk::runtime::desktop
