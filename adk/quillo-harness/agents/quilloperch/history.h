// The main agent's initial message reducer: the session's stored agent-UI events are compiled into
// the model messages that precede the run (messages/history: the baseline after the last
// compaction, the decoded turns and tool exchanges, the approval state, snip and image passes,
// the current turn with its hidden context, the effects of what the user approved), once per run.
// Later segments of the same run (steering, follow-up input) get the same history rendered anew;
// the first takes the compile's own messages.
//
//   auto r = std::make_shared<HistoryCompileReducer>(host->HistoryMessages(), deps);
//   auto msgs = r->Reduce(ctx, {system}, ch);   // system, then the compiled history
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "adk/extagent/common/hidden_context.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/compile.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/contract.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::quillo_harness::agents::quilloperch {

namespace llm = rer_over::ollmagent::llm;

using CompileDeps = messages::history::CompileDeps;

class HistoryCompileReducer final : public rer_over::ollmagent::agents::InitialMessageReducer,
                                    private rer_over::ollmagent::agents::ReducedListKeeper {
 public:
  HistoryCompileReducer(extagent::common::EventList events, CompileDeps deps)
      : events_(std::make_shared<const extagent::common::EventList>(std::move(events))), deps_(std::move(deps)) {}
  // The events shared with the rest of the run (a session's history is long): never null.
  HistoryCompileReducer(std::shared_ptr<const extagent::common::EventList> events, CompileDeps deps)
      : events_(events ? std::move(events) : std::make_shared<const extagent::common::EventList>()),
        deps_(std::move(deps)) {}

  // Reduce places the compiled history after a leading system message, else after the messages.
  std::vector<llm::Message> Reduce(const base::Context& ctx, std::vector<llm::Message> messages,
                                   rer_over::ollmagent::agents::Channel& ch) override {
    return ReduceWith(ctx, std::move(messages), &ch);
  }
  // ReduceWith is Reduce with a channel that may be absent (no effect then reaches anyone).
  std::vector<llm::Message> ReduceWith(const base::Context& ctx, std::vector<llm::Message> messages,
                                       rer_over::ollmagent::agents::Channel* ch);
  // The last list is made again from the settled part it shares and the few messages around it.
  rer_over::ollmagent::agents::ReducedListKeeper* Keeper() override { return this; }

 private:
  std::vector<llm::Message> LastReduced() const override;

  std::shared_ptr<const extagent::common::EventList> events_;
  CompileDeps deps_;
  std::shared_ptr<const messages::history::SettledHistory> settled_;  // the compile's settled part
  messages::history::HistoryIR rendered_;  // what the compile rendered after it
  bool done_ = false;
  // The last list: lastLead_, the settled part, then lastRest_.
  std::vector<llm::Message> lastLead_, lastRest_;
};

}  // namespace adk::quillo_harness::agents::quilloperch
