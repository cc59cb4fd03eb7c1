// The deferred effects of a compilation, carried out before the run's first model call: the call
// the user has just granted runs (a shell command after the current policy judged it again, a file
// change, a connector write only when it is still the write the user approved) and its result is
// bound as the answer to the model's call; a snip decided now is recorded; the turn's hidden
// context is stored as a component; an approved plan's todos and a picked presentation template
// take effect. The components these produce are held back until the messages are rendered, then
// sent together in the order the effects made them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adk/quillo-harness/agents/quilloperch/messages/history/passes.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/render.h"
#include "rer-over/ollmagent/agents/channel.h"

namespace adk::quillo_harness::agents::quilloperch::messages::history {

std::vector<llm::Message> Execute(const base::Context& ctx, rer_over::ollmagent::agents::Channel* ch,
                                  HistoryState* state, const std::optional<ContextSnipIntent>& snip,
                                  const CompileDeps& deps, const PreparedHistory& prepared,
                                  const PreparedEffects& effects);
// With a prepared history that is not used again, its copy is rendered without another; rendered
// (may be null) receives that copy, the approved call's outcome bound.
std::vector<llm::Message> Execute(const base::Context& ctx, rer_over::ollmagent::agents::Channel* ch,
                                  HistoryState* state, const std::optional<ContextSnipIntent>& snip,
                                  const CompileDeps& deps, PreparedHistory&& prepared,
                                  const PreparedEffects& effects, HistoryIR* rendered = nullptr);

void EmitContextSnipIntent(const base::Context& ctx, const std::optional<ContextSnipIntent>& snip,
                           ec::ExecutionContextManager* mgr, const std::string& parentID,
                           rer_over::ollmagent::agents::Channel* ch);

}  // namespace adk::quillo_harness::agents::quilloperch::messages::history
