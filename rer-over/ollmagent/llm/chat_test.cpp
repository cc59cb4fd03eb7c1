#include "rer-over/ollmagent/llm/chat.h"

#include <gtest/gtest.h>

#include "rer-over/ollmagent/llm/llm_testing.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm {
namespace {

using testing::ErrPiece;
using testing::Finish;
using testing::Fragment;
using testing::ScriptedStream;
using testing::TextPiece;

TEST(ConsumeGenerate, FinishErrorEndsTheStreamAndItsPieceIsLost) {
  int closes = 0;
  auto fin = Finish("stop");
  auto r = ConsumeGenerate(std::make_unique<ScriptedStream>(
      std::vector<Piece>{TextPiece("Hel"), TextPiece("lo"), ErrPiece(fin, TextPiece("lost").Message)},
      &closes));
  EXPECT_OK(r.Err);
  EXPECT_EQ(r.Message.Role, Role::Assistant);
  EXPECT_EQ(r.Message.Text(), "Hello");
  EXPECT_EQ(r.Message.FinishReason, FinishReason::Stop);
  ASSERT_TRUE(r.Finish);
  EXPECT_EQ(r.Finish.get(), fin.Value());
  EXPECT_EQ(closes, 1);
}

TEST(ConsumeGenerate, EndOfStreamAfterAFinishReasonIsANormalEnd) {
  Message last;
  last.FinishReason = FinishReason::ToolCalls;
  last.ToolCalls = {Fragment(0, "a", "f", "{}")};
  auto r =
      ConsumeGenerate(std::make_unique<ScriptedStream>(std::vector<Piece>{TextPiece("x"), Piece{last, {}}}));
  EXPECT_OK(r.Err);
  ASSERT_TRUE(r.Finish);
  EXPECT_EQ(r.Finish->Reason, FinishReason::ToolCalls);
  EXPECT_EQ(r.Message.ToolCalls.size(), 1u);
}

// A provider's reason of no known kind keeps its words through the drain, from a piece or from the
// finish error, so that the stored message and the finish both still name it.
TEST(ConsumeGenerate, AReasonOfNoKnownKindKeepsItsWords) {
  Message last;
  last.SetFinishReason("end_turn");
  auto fromPiece =
      ConsumeGenerate(std::make_unique<ScriptedStream>(std::vector<Piece>{TextPiece("x"), Piece{last, {}}}));
  EXPECT_OK(fromPiece.Err);
  EXPECT_EQ(fromPiece.Message.FinishReason, FinishReason::Other);
  EXPECT_EQ(fromPiece.Message.FinishReasonText(), "end_turn");
  ASSERT_TRUE(fromPiece.Finish);
  EXPECT_EQ(NewFinishError(*fromPiece.Finish).Text(), "finish reason: end_turn");

  auto fromError = ConsumeGenerate(
      std::make_unique<ScriptedStream>(std::vector<Piece>{TextPiece("y"), ErrPiece(Finish("pause_turn"))}));
  EXPECT_OK(fromError.Err);
  EXPECT_EQ(fromError.Message.FinishReasonText(), "pause_turn");
  EXPECT_NE(fromError.Message.MarshalJSON().find(R"("FinishReason":"pause_turn")"), std::string::npos);
}

TEST(ConsumeGenerate, FailuresComeBackUnchangedWithWhatWasGathered) {
  auto bare = ConsumeGenerate(std::make_unique<ScriptedStream>(std::vector<Piece>{TextPiece("partial")}));
  EXPECT_EQ(bare.Err, base::ErrEOF);
  EXPECT_FALSE(bare.Finish);
  EXPECT_EQ(bare.Message.Text(), "partial");

  auto boom = base::New("connection reset");
  auto failed = ConsumeGenerate(std::make_unique<ScriptedStream>(std::vector<Piece>{ErrPiece(boom)}));
  EXPECT_EQ(failed.Err, boom);
  EXPECT_EQ(failed.Message.Content, nullptr);

  auto none = ConsumeGenerate(nullptr);
  EXPECT_EQ(none.Err.Text(), "nil chat stream");
}

TEST(ConsumeGenerate, MergesPieces) {
  Message a;
  a.Role = Role::Assistant;
  a.ReasoningContent = "r1";
  a.Name = "n";
  a.EncryptedContent = "sig";
  Message b;  // role user: keeps the accumulator's role
  b.ReasoningContent = "r2";
  b.Content = MakeContent<MultimodalContent>(std::vector<ContentPtr>{
      MakeContent<TextContent>("t"), MakeContent<ImageContent>("u")});
  b.ToolCallID = "tc";
  auto r = ConsumeGenerate(std::make_unique<ScriptedStream>(std::vector<Piece>{{a, {}}, {b, {}}}));
  EXPECT_EQ(r.Message.Role, Role::Assistant);
  EXPECT_EQ(r.Message.ReasoningContent, "r1r2");
  EXPECT_EQ(r.Message.Text(), "t");
  EXPECT_TRUE(ContentAs<TextContent>(r.Message.Content));
  EXPECT_EQ(r.Message.Name, "n");
  EXPECT_EQ(r.Message.ToolCallID, "tc");
  EXPECT_EQ(r.Message.EncryptedContent, "");
}

TEST(ToolCallJoining, ByIndex) {
  const std::vector<ToolCall> fragments = {
      Fragment(1, "b1", "g", "{\"x\""), Fragment(0, "a", "f", "{}"), Fragment(1, "b2", "", ":1}"),
      Fragment(-1, "z", "dropped", ""), Fragment(2, "", "", "{}"),
  };
  auto calls = IndexBasedToolCallsProcessor()->Process(base::Context::Background(), fragments);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (ToolCall{.Type = "", .ID = "a", .Index = 0, .Function = {"f", "{}"}}));
  EXPECT_EQ(calls[1], (ToolCall{.Type = "", .ID = "b2", .Index = 1, .Function = {"g", "{\"x\":1}"}}));
  EXPECT_EQ(calls[2].Function.Name, "invalid_tool_name");
}

TEST(ToolCallJoining, ByID) {
  const std::vector<ToolCall> fragments = {Fragment(0, "A", "f", ""), Fragment(3, "", "", "part 1"),
                                           Fragment(1, "B", "g", ""), Fragment(0, "", "", "part 2")};
  auto calls = IDBasedToolCallsProcessor()->Process(base::Context::Background(), fragments);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (ToolCall{.Type = "", .ID = "A", .Index = 3, .Function = {"f", "part 1"}}));
  EXPECT_EQ(calls[1], (ToolCall{.Type = "", .ID = "B", .Index = 0, .Function = {"g", "part 2"}}));
}

TEST(ToolCallJoining, ByName) {
  auto calls = NameBasedToolCallsProcessor()->Process(
      base::Context::Background(),
      {Fragment(0, "", "f", "{"), Fragment(0, "", "", "\"a\":1}"), Fragment(1, "", "g", "{}")});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Function, (FunctionCall{"f", "{\"a\":1}"}));
  EXPECT_EQ(calls[1].Function, (FunctionCall{"g", "{}"}));
  for (const auto& c : calls) {
    ASSERT_EQ(c.ID.size(), 36u);
    EXPECT_EQ(c.ID[14], '4');  // version 4
    EXPECT_NE(std::string("89ab").find(c.ID[19]), std::string::npos);
  }
  EXPECT_NE(calls[0].ID, calls[1].ID);

  auto same = NameBasedToolCallsProcessor()->Process(
      base::Context::Background(), {Fragment(0, "x", "f", "{}"), Fragment(1, "y", "f", "{}")});
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].ID, "x");
}

Message withReasoning(Role role, bool toolCall = false) {
  Message m;
  m.Role = role;
  m.ReasoningContent = "r";
  m.EncryptedContent = "e";
  if (toolCall) m.ToolCalls = {Fragment(0, "c", "f", "{}")};
  return m;
}

std::vector<bool> kept(const std::vector<Message>& ms) {
  std::vector<bool> out;
  for (const auto& m : ms) {
    if (m.Role == Role::Assistant) out.push_back(!m.ReasoningContent.empty() && !m.EncryptedContent.empty());
  }
  return out;
}

TEST(ReasoningRetention, ThreeModes) {
  const auto u = Role::User, a = Role::Assistant, t = Role::Tool;
  const std::vector<Message> plain = {withReasoning(u), withReasoning(a), withReasoning(u), withReasoning(a)};
  const std::vector<Message> tools = {withReasoning(u), withReasoning(a, true), withReasoning(t),
                                      withReasoning(a), withReasoning(u),       withReasoning(a)};
  const std::vector<Message> noUser = {withReasoning(a), withReasoning(a)};
  auto previous = NewReasoningContentProcessor("discard_previous_turns");
  EXPECT_EQ(kept(previous->Process(plain)), (std::vector<bool>{false, true}));
  EXPECT_EQ(kept(previous->Process(tools)), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(kept(previous->Process(noUser)), (std::vector<bool>{false, false}));
  EXPECT_EQ(kept(NewReasoningContentProcessor("other")->Process(plain)), (std::vector<bool>{false, true}));
  EXPECT_EQ(kept(NewReasoningContentProcessor("discard_all")->Process(tools)),
            (std::vector<bool>{false, false, false}));
  EXPECT_EQ(kept(NewReasoningContentProcessor("keep_all")->Process(plain)), (std::vector<bool>{true, true}));
  EXPECT_EQ(kept(plain), (std::vector<bool>{true, true}));  // the input is left untouched
}

TEST(InvalidChatModel, FailsOnlyWhenItsStreamIsRead) {
  auto m = NewInvalidChatModel("ghost");
  EXPECT_EQ(m->Name(), "ghost");
  EXPECT_EQ(m->Vender(), "");
  EXPECT_EQ(m->MaxNewTokens(), -1);
  EXPECT_EQ(m->MaxContextTokens(), -1);
  EXPECT_EQ(m->ReasoningContentMode(), "discard_all");
  EXPECT_FALSE(m->SupportMultimodal());
  EXPECT_FALSE(m->SupportReasoningInHistory());
  EXPECT_EQ(m->GetToolCallsProcessor(), nullptr);
  auto stream = m->Generate(base::Context::Background(), {}, {});
  ASSERT_TRUE(stream);
  for (int i = 0; i < 2; ++i) {
    auto p = stream->Delta();
    EXPECT_EQ(p.Err.Text(), "invalid model: ghost");
    EXPECT_EQ(p.Message.Content, nullptr);
  }
  EXPECT_OK(stream->Close());
}

}  // namespace
}  // namespace rer_over::ollmagent::llm
