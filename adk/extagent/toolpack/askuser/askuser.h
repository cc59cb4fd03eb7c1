// The ask_user_question tool: the model puts one to five multiple-choice questions to the user as
// one "c_ask_user_question" card and the turn ends; the user's choice comes back with the next
// user turn, not as this tool's result. EmitStepLimitContinueAsk shows the fixed continue-or-stop
// card when a run has used up its steps.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adk/extagent/payloads/card_payloads.h"
#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::extagent::toolpack::askuser {

namespace agents = rer_over::ollmagent::agents;

class AskUserQuestionTool final : public agents::Tool {
 public:
  std::shared_ptr<cards::Identifier> CtxMgr;
  common::SharedState* State = nullptr;

  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  rer_over::ollmagent::llm::Function Signature() const override;
};

// EmitAskUserQuestion sends one question card (a start with the payload, then its end) under a
// fresh id and the state's current parent.
void EmitAskUserQuestion(agents::Channel& ch, cards::Identifier* ids, const common::SharedState* state,
                         const common::AskUserQuestionPayload& payload);

// EmitStepLimitContinueAsk sends the card that asks whether to go on with a task that ran out of
// steps; what happens to the run is its caller's business.
void EmitStepLimitContinueAsk(agents::Channel& ch, cards::Identifier* ids, const common::SharedState* state);

namespace internal {

// AskUserQuestionArg is one question as the model sends it.
struct AskUserQuestionArg {
  std::string Question;
  std::vector<common::AskUserQuestionOption> Options;
  bool MultiSelect = false;
  static constexpr std::string_view kRecordName = "AskUserQuestionArg";
  static constexpr std::string_view kRecordPackage = "askuser";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("question", s.Question);
    v("options", s.Options);
    v("multiSelect", s.MultiSelect);
  }
};

struct ParsedQuestions {
  std::string Header;
  std::vector<AskUserQuestionArg> Questions;
  std::string Problem;  // the model-facing text of the first problem; empty when valid
};

// parseArguments accepts questions given as JSON text as well as a list, decodes, and checks the
// header, the number of questions (1 to 5), each question's text, options (2 to 4) and their
// labels and descriptions, in that order.
ParsedQuestions parseArguments(const agents::ToolArguments& args);

}  // namespace internal

}  // namespace adk::extagent::toolpack::askuser
