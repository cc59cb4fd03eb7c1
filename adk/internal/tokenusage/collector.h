// Collector follows the model requests of one agent run (or one IM compaction): each finished
// request becomes a usage event (the agent kit's Finalize), handed to the run's acceptor, and the
// collector keeps the snapshot of how full the context is. Compaction requests are held back
// until the caller knows how many tokens the compacted history has (ResolveCompaction).
//
//   auto c = tokenusage::NewCollector(cfg);                 // cfg: the run's usage configuration
//   model = tokenusage::WrapModel(c, model, "chat");
//   agent = tokenusage::WrapAgent(c, agent);               // a failed hand-over ends the run
//
// A failed hand-over (or refused event) is kept in Err; from then on every wrapped model fails
// at once with it. The free functions accept an absent collector and then do nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "adk/sandbox/tokenusage/tokenusage.h"
#include "rer-over/ollmagent/agents/channel.h"
#include "rer-over/ollmagent/llm/chat.h"

namespace adk::internal::tokenusage {

namespace tu = adk::sandbox::tokenusage;
namespace llm = rer_over::ollmagent::llm;
namespace agents = rer_over::ollmagent::agents;

class Collector {
 public:
  using Publish = std::function<base::Error(const tu::UsageEvent&)>;
  explicit Collector(Publish publish) : publish_(std::move(publish)) {}

  // RestoreContext makes the snapshot the baseline and the next request's snapshot.
  void RestoreContext(const tu::ContextSnapshot& s);
  // ContextTokens: the baseline's tokens, or nullopt before there is a baseline.
  std::optional<int64_t> ContextTokens() const;
  base::Error Err() const;
  // SetContextSnapshot sets the snapshot the next finished request reports (owners call it before
  // a request with the estimated tokens they send).
  void SetContextSnapshot(int64_t tokens, int64_t limit, int64_t compactionLimit);
  // Finish records a request of kind that ended with err (ErrEOF or a FinishError: completed); a
  // compaction request waits for ResolveCompaction.
  void Finish(std::string_view kind, const base::Error& err, int64_t limit);
  // ResolveCompaction publishes the waiting compaction requests with tokens, oldest first; it
  // stops at the first that fails, which waits again.
  void ResolveCompaction(int64_t tokens);

 private:
  bool finalize(std::string_view kind, const tu::FinalizeInput& in);

  const Publish publish_;
  mutable std::mutex mu_;  // guards the state below; never held while publishing
  tu::ContextSnapshot selected_;
  tu::ContextSnapshot baseline_;
  bool available_ = false;
  std::vector<tu::FinalizeInput> pending_;
  base::Error err_;
};
using CollectorPtr = std::shared_ptr<Collector>;

// NewCollector: a collector publishing to cfg.Accept, restored from cfg.InitialContext.
CollectorPtr NewCollector(const tu::Config& cfg);

std::optional<int64_t> ContextTokens(const Collector* c);
base::Error Err(const Collector* c);
void SetContextSnapshot(Collector* c, int64_t tokens, int64_t limit, int64_t compactionLimit);
void ResolveCompaction(Collector* c, int64_t tokens);

// WrapModel reports the model's requests as kind ("chat" or "compact"); any other kind, an absent
// collector or model gives the model itself.
llm::ChatModelPtr WrapModel(CollectorPtr c, llm::ChatModelPtr model, std::string_view kind);
// WrapAgent ends the agent's run with the collector's error, joined with the run's own (unless
// that is the normal turn finish).
std::shared_ptr<agents::Agent> WrapAgent(CollectorPtr c, std::shared_ptr<agents::Agent> agent);

}  // namespace adk::internal::tokenusage
