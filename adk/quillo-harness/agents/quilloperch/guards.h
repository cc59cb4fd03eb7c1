// What stands between the main agent and its model: the output-length guard records in the shared
// state whether a call stopped at the output limit (resetting the length flags at every call that
// reaches the model); the compact guard refuses every call once context compaction has failed.
// initialHistory places the fixed history after the given messages and hands them to the run's
// initial reducer.
#pragma once

#include <memory>
#include <vector>

#include "adk/extagent/common/shared_state.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/llm/chat.h"

namespace adk::quillo_harness::agents::quilloperch {

namespace llm = rer_over::ollmagent::llm;

class outputLengthGuardChatModel final : public llm::ForwardingChatModel {
 public:
  // The model keeps the run's state alive: tools and callbacks of the run hold it by pointer.
  outputLengthGuardChatModel(llm::ChatModelPtr inner, std::shared_ptr<extagent::common::SharedState> state)
      : ForwardingChatModel(std::move(inner)), state_(std::move(state)) {}
  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                              const llm::Parameters& params) override;

 private:
  std::shared_ptr<extagent::common::SharedState> state_;
};

class compactGuardChatModel final : public llm::ForwardingChatModel {
 public:
  // The model keeps the run's state alive: tools and callbacks of the run hold it by pointer.
  compactGuardChatModel(llm::ChatModelPtr inner, std::shared_ptr<extagent::common::SharedState> state)
      : ForwardingChatModel(std::move(inner)), state_(std::move(state)) {}
  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                              const llm::Parameters& params) override;

 private:
  std::shared_ptr<extagent::common::SharedState> state_;
};

class initialHistory final : public rer_over::ollmagent::agents::InitialMessageReducer {
 public:
  initialHistory(std::vector<llm::Message> history, rer_over::ollmagent::agents::InitialMessageReducerPtr reducer)
      : history_(std::move(history)), reducer_(std::move(reducer)) {}
  std::vector<llm::Message> Reduce(const base::Context& ctx, std::vector<llm::Message> messages,
                                   rer_over::ollmagent::agents::Channel& ch) override;
  // The list is the reducer's, when there is one: its keeper makes it again.
  rer_over::ollmagent::agents::ReducedListKeeper* Keeper() override { return reducer_ ? reducer_->Keeper() : nullptr; }

 private:
  std::vector<llm::Message> history_;
  rer_over::ollmagent::agents::InitialMessageReducerPtr reducer_;
};

}  // namespace adk::quillo_harness::agents::quilloperch
