// The main agent's history compiler in its least form: the session's stored agent-UI events become
// the model messages of the run once (stored turns, answers, reasoning and tool calls with their
// results; a call without result answered by MissingToolResultText), followed by the current turn
// and its hidden context. Later segments of the same run get the compiled history again, followed
// by what the loop gives them.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/hidden_context.h"
#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/common/user_input.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::quillo_harness::agents::quilloperch {

namespace llm = rer_over::ollmagent::llm;

// MissingToolResultText answers a stored tool call that has no result.
inline constexpr std::string_view MissingToolResultText = "工具执行中断，未返回结果";

struct CompileDeps {
  extagent::common::UserInput Input;
  std::vector<extagent::common::SystemInjectMessage> SystemInjectMessages;
  bool IsIM = false;
  bool DeliverFilesAsCloudDoc = false;
};

// CompileHistory renders stored events into messages (without the current turn).
std::vector<llm::Message> CompileHistory(const extagent::common::EventList& events);

// RenderCurrentInput: the current turn's user message, then one message per hidden context entry.
std::vector<llm::Message> RenderCurrentInput(const CompileDeps& deps);

class HistoryCompileReducer final : public rer_over::ollmagent::agents::InitialMessageReducer {
 public:
  HistoryCompileReducer(extagent::common::EventList events, CompileDeps deps)
      : events_(std::move(events)), deps_(std::move(deps)) {}
  std::vector<llm::Message> Reduce(const base::Context& ctx, std::vector<llm::Message> messages,
                                   rer_over::ollmagent::agents::Channel& ch) override;

 private:
  extagent::common::EventList events_;
  CompileDeps deps_;
  std::mutex mu_;
  std::optional<std::vector<llm::Message>> compiled_;
};

}  // namespace adk::quillo_harness::agents::quilloperch
