#include "adk/quillo-harness/agents/quilloperch/history.h"

namespace adk::quillo_harness::agents::quilloperch {

namespace {

// copyMessages copies each message with its calls and, for multimodal content, its part list.
std::vector<llm::Message> copyMessages(const std::vector<llm::Message>& in) {
  std::vector<llm::Message> out;
  out.reserve(in.size());
  for (const auto& m : in) {
    llm::Message c = m;
    if (auto mm = std::dynamic_pointer_cast<const llm::MultimodalContent>(m.Content))
      c.Content = std::make_shared<llm::MultimodalContent>(mm->Parts);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

std::vector<llm::Message> HistoryCompileReducer::ReduceWith(const base::Context& ctx, std::vector<llm::Message> messages,
                                                            rer_over::ollmagent::agents::Channel* ch) {
  if (!done_) {
    auto compiled = messages::history::compileHistory(ctx, events_, ch, deps_);
    compiled.State.Commit(deps_.State.get());
    compiled_ = std::move(compiled.Messages);  // the compile's own: no one else holds them
    done_ = true;
  }
  std::vector<llm::Message> history = copyMessages(compiled_);
  const bool afterSystem = !messages.empty() && messages.front().Role == llm::Role::System;
  auto at = afterSystem ? messages.begin() + 1 : messages.end();
  messages.insert(at, std::make_move_iterator(history.begin()), std::make_move_iterator(history.end()));
  return messages;
}

}  // namespace adk::quillo_harness::agents::quilloperch
