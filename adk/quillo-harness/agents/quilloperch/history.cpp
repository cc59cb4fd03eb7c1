#include "adk/quillo-harness/agents/quilloperch/history.h"

#include "adk/quillo-harness/agents/quilloperch/messages/history/render.h"

namespace adk::quillo_harness::agents::quilloperch {

std::vector<llm::Message> HistoryCompileReducer::ReduceWith(const base::Context& ctx, std::vector<llm::Message> messages,
                                                            rer_over::ollmagent::agents::Channel* ch) {
  std::vector<llm::Message> history;
  if (!done_) {
    auto compiled = messages::history::compileHistory(ctx, *events_, ch, deps_);
    compiled.State.Commit(deps_.State.get());
    rendered_ = std::move(compiled.Rendered);
    history = std::move(compiled.Messages);  // the compile's own: no one else holds them
    done_ = true;
  } else {
    history = messages::history::RenderHistoryIR(rendered_);
  }
  // Each message is moved once, into a list made to size (an insert would move, or copy, those after).
  const size_t lead = !messages.empty() && messages.front().Role == llm::Role::System ? 1 : messages.size();
  std::vector<llm::Message> out;
  out.reserve(messages.size() + history.size());
  for (size_t i = 0; i < lead; ++i) out.push_back(std::move(messages[i]));
  for (auto& m : history) out.push_back(std::move(m));
  for (size_t i = lead; i < messages.size(); ++i) out.push_back(std::move(messages[i]));
  return out;
}

}  // namespace adk::quillo_harness::agents::quilloperch
