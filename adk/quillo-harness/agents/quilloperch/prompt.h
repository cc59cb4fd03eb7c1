// The main agent's system prompt: the data map of a run and its render through the main template
// (this package's templates laid over the kit's local sections).
#pragma once

#include <string>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/common/user_input.h"
#include "adk/quillo-harness/agents/quilloperch/params.h"
#include "base/clock.h"

namespace adk::quillo_harness::agents::quilloperch {

struct PromptInput {
  PerchAgentParams* Params = nullptr;  // MemoryEnabled false clears the wiki and memory fields here
  const extagent::common::UserInput* Input = nullptr;
  std::string OsType;  // the rendering OS
  std::string ModelName;
  // Clock gives today's date; none is the real clock.
  const base::Clock* Clock = nullptr;
  // Ctx and Wiki: the wiki path reads the page list and the core memory page from Wiki (none: no
  // pages) under Ctx (none: the background context).
  const base::Context* Ctx = nullptr;
  extagent::common::WikiPageStore* Wiki = nullptr;
};

std::string RenderSystemPrompt(const PromptInput& in);

}  // namespace adk::quillo_harness::agents::quilloperch
