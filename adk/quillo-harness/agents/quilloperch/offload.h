// The main agent's context keeping: the compaction summariser (a one-shot agent over the run's
// model, system prompt and tool signatures, every tool call rejected), the reducer chain its
// agent loop runs before every model call (tool-call pairing and cache-expiry snipping once,
// tool results cut to 16000 tokens, the context compactor last), and the manual-compaction run
// that only passes the history through that chain.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adk/extagent/hostops/family.h"
#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/common/user_input.h"
#include "adk/internal/messagehistory/compact/compact.h"
#include "adk/internal/tokenusage/collector.h"
#include "adk/quillo-harness/agents/quilloperch/params.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::quillo_harness::agents::quilloperch {

namespace agents = rer_over::ollmagent::agents;
namespace llm = rer_over::ollmagent::llm;

// OffloadInput is what the run's context keeping is built from.
struct OffloadInput {
  std::shared_ptr<extagent::common::ExecutionContextManager> CtxMgr;  // ids, history file, plan reads
  std::shared_ptr<extagent::common::SharedState> State;
  llm::ChatModelPtr Model;  // the guarded model of the run
  llm::Parameters Params;   // the main parameters
  std::string SystemPrompt;
  std::vector<agents::ToolPtr> Tools;  // the run's tools, host tools last
  adk::internal::tokenusage::CollectorPtr Usage;  // may be null
  int64_t Threshold = 0;                          // the compaction budget in tokens
  bool ManualCompact = false;
  bool GroupChat = false;
  std::string WorkSpaceDir;
  std::shared_ptr<const extagent::common::EventList> Events;  // the session's stored events (null: none)
  extagent::common::UserInput Input;
  std::optional<CacheExpireSnipConfig> CacheExpire;
  bool Multimodal = false;  // the model accepts images in its history
  bool Phase2 = false;      // the second memory phase: no plan or todos to keep
};

// NewCompactSummariser is the run's compaction function.
adk::internal::messagehistory::compact::CompactFunc NewCompactSummariser(const OffloadInput& in);

// NewPerchOffloader is the run's reducer chain, compactor last.
agents::OffloaderPtr NewPerchOffloader(OffloadInput in);

// NewManualCompactRun is the agent of a manual compaction: the history compiled and passed through
// the offloader once; its compactor reports to the client, and a failure is the run's error.
std::shared_ptr<agents::Agent> NewManualCompactRun(std::string systemPrompt, agents::InitialMessageReducerPtr initial,
                                                   agents::OffloaderPtr offloader,
                                                   std::shared_ptr<extagent::common::SharedState> state);

}  // namespace adk::quillo_harness::agents::quilloperch
