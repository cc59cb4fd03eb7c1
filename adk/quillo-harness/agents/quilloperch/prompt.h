// The main agent's system prompt: the data map of a run and its render through the main template
// (this package's templates laid over the kit's local sections).
#pragma once

#include <string>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/common/user_input.h"
#include "adk/quillo-harness/agents/quilloperch/params.h"
#include "base/clock.h"
#include "base/context.h"

namespace adk::quillo_harness::agents::quilloperch {

struct PromptInput {
  PerchAgentParams* Params = nullptr;  // MemoryEnabled false clears the wiki and memory fields here
  const extagent::common::UserInput* Input = nullptr;
  std::string OsType;  // the rendering OS
  std::string ModelName;
  // Clock gives today's date; none is the real clock.
  const base::Clock* Clock = nullptr;
  // Wiki: the wiki path reads the page list and the core memory page from it (none: no pages).
  extagent::common::WikiPageStore* Wiki = nullptr;
};

// RenderSystemPrompt renders the main agent's prompt; the wiki is read under ctx.
std::string RenderSystemPrompt(const base::Context& ctx, const PromptInput& in);

}  // namespace adk::quillo_harness::agents::quilloperch
