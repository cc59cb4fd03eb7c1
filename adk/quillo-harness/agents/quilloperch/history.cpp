#include "adk/quillo-harness/agents/quilloperch/history.h"

#include <algorithm>

#include "adk/quillo-harness/agents/quilloperch/messages/history/render.h"
#include "rer-over/ollmagent/llm/message_copy.h"

namespace adk::quillo_harness::agents::quilloperch {

namespace {
// answerRoom is the room a list is made with for what the run adds to it: the answer and a few
// tool results.
constexpr size_t answerRoom = 8;
}  // namespace

std::vector<llm::Message> HistoryCompileReducer::ReduceWith(const base::Context& ctx, std::vector<llm::Message> messages,
                                                            rer_over::ollmagent::agents::Channel* ch) {
  std::vector<llm::Message> history;
  if (!done_) {
    auto compiled = messages::history::CompileHistoryParts(ctx, events_, ch, deps_);
    compiled.State.Commit(deps_.State.get());
    settled_ = std::move(compiled.Settled);
    rendered_ = std::move(compiled.Rendered);
    history = std::move(compiled.Messages);  // the compile's own: no one else holds them
    done_ = true;
  } else {
    history = messages::history::RenderHistoryIR(rendered_);
  }
  // Each message is placed once, into a list made to size (an insert would move, or copy, those
  // after), with room for the run's answer and a few tool results: the settled part's are copied
  // (it is shared), the rest moved. What is around the settled part is kept, to make the list
  // again. The list is the run's alone and goes with it: keeping it for the session's next run
  // would spare copying the settled messages again (about 0.3 ms a run at 1,000 turns), but a list
  // of whole messages kept beside the settled part costs a long session an eighth of its history's
  // size in memory.
  const size_t lead = !messages.empty() && messages.front().Role == llm::Role::System ? 1 : messages.size();
  const size_t settled = settled_ ? settled_->Messages.size() : 0;
  std::vector<llm::Message> out;
  out.reserve(messages.size() + settled + history.size() + answerRoom);
  for (size_t i = 0; i < lead; ++i) out.push_back(std::move(messages[i]));
  if (settled_) settled_->Messages.AppendTo(out);
  for (auto& m : history) out.push_back(std::move(m));
  for (size_t i = lead; i < messages.size(); ++i) out.push_back(std::move(messages[i]));
  lastLead_.clear();
  llm::AppendCopies(lastLead_, std::span(out).first(lead));
  lastRest_.clear();
  llm::AppendCopies(lastRest_, std::span(out).subspan(lead + settled));
  return out;
}

std::vector<llm::Message> HistoryCompileReducer::LastReduced() const {
  const size_t settled = settled_ ? settled_->Messages.size() : 0;
  std::vector<llm::Message> out;
  out.reserve(lastLead_.size() + settled + lastRest_.size() + answerRoom);
  llm::AppendCopies(out, lastLead_);
  if (settled_) settled_->Messages.AppendTo(out);
  llm::AppendCopies(out, lastRest_);
  return out;
}

}  // namespace adk::quillo_harness::agents::quilloperch
