#include "adk/quillo-harness/agents/quilloperch/agent.h"

#include <gtest/gtest.h>

#include "adk/quillo-harness/agents/quilloperch/guards.h"
#include "rer-over/ollmagent/agents/agents_testing.h"
#include "testsupport/ok.h"

namespace adk::quillo_harness::agents::quilloperch {
namespace {

namespace at = rer_over::ollmagent::agents::testing;

TEST(ModelGuardsTest, ALengthFinishIsRecordedAndTheNextCallResetsIt) {
  auto inner = std::make_shared<at::ScriptedModel>(std::vector<std::vector<llm::Piece>>{
      {at::TextPiece("partial"), at::ErrPiece(at::Finish("length"))}, at::Answer("done")});
  auto shared = std::make_shared<extagent::common::SharedState>();
  auto& state = *shared;
  state.LengthTruncatedToolID = "call-9";
  outputLengthGuardChatModel guard(inner, shared);
  auto first = llm::ConsumeGenerate(guard.Generate(base::Context::Background(), {}, {}));
  EXPECT_TRUE(state.ModelOutputLengthReached);
  EXPECT_EQ(state.LengthTruncatedToolID, "");
  auto second = llm::ConsumeGenerate(guard.Generate(base::Context::Background(), {}, {}));
  EXPECT_FALSE(state.ModelOutputLengthReached);
}

}  // namespace
}  // namespace adk::quillo_harness::agents::quilloperch
