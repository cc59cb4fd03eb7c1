// The session a "context_compact" run compacts, as the host that runs one supplies it through the
// run parameters: its messages and their present size, its token-usage policy, and where the
// summary is stored.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "adk/sandbox/tokenusage/tokenusage.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/llm/message.h"

namespace adk::quillo_harness::agents::quilloperch::common {

// CompactResultPayload is what a compaction stores for its session.
struct CompactResultPayload {
  std::string Summary;
  int64_t OriginalTokens = 0;
  int64_t CompactedTokens = 0;
};

// LoadedMessages are a session's model messages and their current token count.
struct LoadedMessages {
  std::vector<rer_over::ollmagent::llm::Message> Messages;
  int64_t Tokens = 0;
};

// AccountedCompactSession is the host's side of a context compaction.
class AccountedCompactSession {
 public:
  virtual ~AccountedCompactSession() = default;
  virtual base::Result<LoadedMessages> LoadMessages(const base::Context& ctx, const std::string& targetSessionID) = 0;
  // TokenUsageConfig is the target session's context policy and the publisher of the compaction's usage.
  virtual base::Result<adk::sandbox::tokenusage::Config> TokenUsageConfig(const base::Context& ctx) = 0;
  virtual base::Error WriteResult(const base::Context& ctx, const std::string& targetSessionID,
                                  const CompactResultPayload& result) = 0;
};

// ContextCompactExtParams is the run parameters' part for a context compaction.
struct ContextCompactExtParams {
  std::shared_ptr<AccountedCompactSession> CompactSession;
};

}  // namespace adk::quillo_harness::agents::quilloperch::common
