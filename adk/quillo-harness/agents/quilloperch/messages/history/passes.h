// The passes that rewrite the tool exchanges of the IR so that what the model is sent is well
// formed and no larger than needed: one exchange per call id (empty ids and names dropped), the
// oldest outcomes compacted once the session sat idle past its prompt cache (a decision recorded
// once and repeated from its marker afterwards), images taken out for a model without image
// input, and every call left without result answered.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "adk/internal/messagehistory/desktop/desktop.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/contract.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/ir.h"
#include "base/clock.h"

namespace adk::quillo_harness::agents::quilloperch::messages::history {

// MissingOutcomeText answers a call that never produced a result.
inline constexpr std::string_view MissingOutcomeText = "工具执行中断，未返回结果";

void SanitizeToolExchanges(HistoryIR& ir);

using ContextSnipEndPayload = adk::internal::messagehistory::desktop::ContextSnipEndPayload;

// ContextSnipIntent is a snip this compilation made; Persist: it was decided now and is to be
// recorded in the session as its marker.
struct ContextSnipIntent {
  ContextSnipEndPayload Payload;
  int64_t Snipped = 0;
  int64_t Eligible = 0;
  bool Persist = false;
};

std::optional<ContextSnipIntent> ApplyCacheExpireSnip(HistoryIR& ir, const std::optional<CacheExpireSnip>& cfg,
                                                      base::Time now,
                                                      const std::function<void(ToolExchange*)>& compact);

void AdaptUnsupportedMultimodal(HistoryIR& ir, bool supportsImages, std::string_view placeholder);

void CompleteMissingToolOutcomes(HistoryIR& ir, std::string_view text);

}  // namespace adk::quillo_harness::agents::quilloperch::messages::history
