#include <gtest/gtest.h>

#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "unified-tracing/sdk/pipeline/processor.h"

namespace unified_tracing::sdk::pipeline {
namespace {

namespace rcv = ::unified_tracing::sdk::conventions;

rcv::ChatMessage regMsg(const std::string& role, const std::string& text, const std::string& id = "") {
  return {.ID = id, .Role = role, .Parts = std::vector<rcv::Part>{rcv::TextPart{.Content = text}}};
}

const otel::Attribute* regFind(const std::vector<otel::Attribute>& attrs, std::string_view key) {
  for (const auto& a : attrs) {
    if (a.Key == key) return &a;
  }
  return nullptr;
}

std::string regText(const std::vector<otel::Attribute>& attrs, std::string_view key) {
  const otel::Attribute* a = regFind(attrs, key);
  return a ? std::get<std::string>(a->Value) : "<absent>";
}

std::vector<std::string> regDefIDs(const std::vector<otel::Attribute>& attrs) {
  std::vector<std::string> ids;
  if (!regFind(attrs, "gen_ai.input.message_defs")) return ids;
  auto defs = rcv::UnmarshalInputMessages(regText(attrs, "gen_ai.input.message_defs"));
  EXPECT_TRUE(defs.has_value());
  for (const auto& d : *defs) ids.push_back(d.ID);
  return ids;
}

const std::string kSysID = "sha1:3b859aa05d64f1cf6e23da60b6cc57609860c888";
const std::string kUserID = "sha1:e06bfab8fee1c91e9fba0fd80b7e552c41389c09";

class RegistryTest : public ::testing::Test {
 protected:
  testsupport::ScopedEnv trim_{"ZEB_MESSAGE_TRIM", "on"};
  ProcessorPtr p_ = NewProcessor();

  base::Result<std::vector<otel::Attribute>> turn(const rcv::InputMessages& msgs, const std::string& trace,
                                                  bool compacted = false, const std::string& conv = "C") {
    TrimContext ctx{.Operation = "chat", .Compacted = compacted, .ConversationID = conv, .TraceID = trace};
    return EncodeInputMessages(p_.get(), msgs, "u1", StageNone, &ctx);
  }
};

// A conversation's two turns in one trace, then a new trace: each definition goes out once per trace.
TEST_F(RegistryTest, DefinesEachMessageOncePerTrace) {
  const rcv::ChatMessage s = regMsg("system", "sys"), u = regMsg("user", "hi");
  auto t1 = turn({s, u}, "T");
  ASSERT_OK(t1);
  EXPECT_EQ(regText(*t1, "gen_ai.storage.message_codec"), "seq_v1");
  EXPECT_EQ(regText(*t1, "gen_ai.input.message_seq"), "[\"" + kSysID + "\",\"" + kUserID + "\"]");
  EXPECT_EQ(regText(*t1, "gen_ai.input.message_defs"),
            R"([{"id":")" + kSysID + R"(","role":"system","parts":[{"type":"text","content":"sys"}]},{"id":")" + kUserID +
                R"(","role":"user","parts":[{"type":"text","content":"hi"}]}])");
  EXPECT_EQ(regFind(*t1, "gen_ai.input.messages"), nullptr);

  // The reply carries its id; the tool result its own definition.
  const rcv::OutputMessage reply{
      .ID = "a", .Role = "assistant", .Parts = std::vector<rcv::Part>{rcv::TextPart{.Content = "ok"}}, .FinishReason = "tool_calls"};
  NoteChatOutput(p_.get(), "C", {reply});
  NoteRegistrySatisfiedIDs(p_.get(), "C", "T", {"a"});
  const rcv::ChatMessage result{
      .Role = "tool", .Parts = std::vector<rcv::Part>{rcv::ToolCallResponsePart{.ID = "call1", .Response = std::string("42")}}};
  auto tr = EncodeToolResultMessage(p_.get(), "u1", StageNone, result);
  ASSERT_OK(tr);
  EXPECT_EQ(regText(*tr, "gen_ai.tool.result_message_id"), "tool:call1");
  EXPECT_EQ(regText(*tr, "gen_ai.tool.result_message_def"),
            R"({"id":"tool:call1","role":"tool","parts":[{"type":"tool_call_response","id":"call1","response":"42"}]})");
  NoteRegistrySatisfiedToolResultIDs(p_.get(), "C", "T", {"tool:call1"});
  EXPECT_EQ(RegistrySatisfiedViaOutputTotal(p_.get()), 1u);
  EXPECT_EQ(RegistrySatisfiedViaToolResultTotal(p_.get()), 1u);

  // Turn 2: the assistant message, sent again without its id, aligns with the reply.
  const rcv::ChatMessage a = regMsg("assistant", "ok"), v = regMsg("user", "and then?");
  auto t2 = turn({s, u, a, result, v}, "T");
  ASSERT_OK(t2);
  auto vID = MessageIDFor(v);
  ASSERT_OK(vID);
  EXPECT_EQ(regText(*t2, "gen_ai.input.message_seq"),
            "[\"" + kSysID + "\",\"" + kUserID + "\",\"a\",\"tool:call1\",\"" + *vID + "\"]");
  EXPECT_EQ(regDefIDs(*t2), std::vector<std::string>{*vID});

  // A new trace of the conversation defines all five again.
  auto other = turn({s, u, a, result, v}, "T2");
  ASSERT_OK(other);
  EXPECT_EQ(regDefIDs(*other), (std::vector<std::string>{kSysID, kUserID, "a", "tool:call1", *vID}));
}

TEST_F(RegistryTest, CompactedTurnsDefineEverythingAndCountEpochs) {
  const rcv::InputMessages msgs{regMsg("user", "hi")};
  ASSERT_OK(turn(msgs, "T"));
  for (int64_t want : {0, 1}) {
    auto got = turn(msgs, "T", true);
    ASSERT_OK(got);
    EXPECT_EQ(regFind(*got, "gen_ai.conversation.baseline")->Value, otel::AttributeValue(true));
    EXPECT_EQ(regFind(*got, "gen_ai.conversation.epoch")->Value, otel::AttributeValue(want));
    EXPECT_EQ(regDefIDs(*got), std::vector<std::string>{kUserID});
  }
  // An empty turn gives only the compaction attributes.
  auto empty = turn({}, "T", true);
  ASSERT_OK(empty);
  ASSERT_EQ(empty->size(), 2u);
  EXPECT_EQ(regFind(*empty, "gen_ai.conversation.epoch")->Value, otel::AttributeValue(int64_t{2}));
}

TEST_F(RegistryTest, AnAssistantMessageThatAlignsWithNothingIsRefused) {
  const rcv::InputMessages msgs{regMsg("user", "hi"), regMsg("assistant", "ok", "a"), regMsg("assistant", "new")};
  const std::string want = "pipeline: assistant message at index 2 has no id and cannot align from previous output";
  EXPECT_EQ(turn(msgs, "T").error().Text(), want);
  EXPECT_EQ(ValidateRegistryChatInput(p_.get(), msgs, {.Operation = "chat", .ConversationID = "C"}).Text(), want);
  // An output that differs only in its finish reason aligns.
  NoteChatOutput(p_.get(), "C",
                 {{.ID = "b", .Role = "assistant", .Parts = std::vector<rcv::Part>{rcv::TextPart{.Content = "new"}},
                   .FinishReason = "length"}});
  auto got = prepareRegistryMessages(p_.get(), msgs, {.Operation = "chat", .ConversationID = "C"});
  ASSERT_OK(got);
  EXPECT_EQ((*got)[2].ID, "b");
}

TEST_F(RegistryTest, TheLeastRecentlyNotedConversationIsForgottenFirst) {
  const rcv::OutputMessages reply{
      {.ID = "a", .Role = "assistant", .Parts = std::vector<rcv::Part>{rcv::TextPart{.Content = "ok"}}, .FinishReason = "stop"}};
  for (int i = 0; i < 4096; ++i) NoteChatOutput(p_.get(), "c" + std::to_string(i), reply);
  NoteChatOutput(p_.get(), "c0", reply);     // c0 is now the most recent
  NoteChatOutput(p_.get(), "c4096", reply);  // the 4,097th pushes out c1
  const rcv::InputMessages msgs{regMsg("assistant", "ok")};
  auto aligned = [&](const std::string& conv) {
    return !ValidateRegistryChatInput(p_.get(), msgs, {.Operation = "chat", .ConversationID = conv});
  };
  EXPECT_TRUE(aligned("c0"));
  EXPECT_FALSE(aligned("c1"));
  EXPECT_TRUE(aligned("c2"));
  EXPECT_TRUE(aligned("c4096"));
}

TEST(RegistrySwitchTest, OnlyTheExactWordsDecide) {
  const rcv::InputMessages msgs{regMsg("user", "hi")};
  TrimContext chat{.Operation = "chat", .ConversationID = "C"};
  struct Case {
    const char* env;
    bool processorDefault;
    bool registry;
  } cases[] = {{"on", false, true}, {"ON", false, false}, {"ON", true, true}, {"off", true, false}, {nullptr, true, true}};
  for (const auto& c : cases) {
    testsupport::ScopedEnv env("ZEB_MESSAGE_TRIM", c.env);
    ProcessorPtr p = NewProcessor({WithMessageTrim(c.processorDefault)});
    auto got = EncodeInputMessages(p.get(), msgs, "", StageNone, &chat);
    ASSERT_OK(got);
    EXPECT_EQ(regFind(*got, "gen_ai.storage.message_codec") != nullptr, c.registry) << (c.env ? c.env : "unset");
    EXPECT_EQ(regFind(*got, "gen_ai.input.messages") != nullptr, !c.registry);
  }
  testsupport::ScopedEnv on("ZEB_MESSAGE_TRIM", "on");
  // Another operation, or none at all, keeps the full form.
  TrimContext other{.Operation = "text_completion"};
  EXPECT_NE(regFind(*EncodeInputMessages(nullptr, msgs, "", StageNone, &other), "gen_ai.input.messages"), nullptr);
  EXPECT_NE(regFind(*EncodeInputMessages(nullptr, msgs, "", StageNone, nullptr), "gen_ai.input.messages"), nullptr);
  EXPECT_TRUE(RegistryChatEncode(nullptr, &other) == false && RegistryChatEncode(nullptr, &chat));
  // Without a processor the registry form still holds, written plainly, and nothing is remembered.
  auto plain = EncodeInputMessages(nullptr, msgs, "", StageNone, &chat);
  ASSERT_OK(plain);
  EXPECT_EQ(regText(*plain, "gen_ai.input.message_seq"), "[\"" + kUserID + "\"]");
}

TEST(RegistryIDTest, ToolResultsTakeTheirCallIDAndEqualMessagesShareOne) {
  auto tool = [](std::vector<rcv::Part> parts) { return rcv::ChatMessage{.Role = "tool", .Parts = std::move(parts)}; };
  EXPECT_EQ(*MessageIDFor(tool({rcv::ToolCallResponsePart{.ID = "c7"}})), "tool:c7");
  EXPECT_EQ(*MessageIDFor(tool({rcv::TextPart{.Content = "x"}, rcv::GenericPart{R"({"type":"tool_call_response","id":"g1"})"}})),
            "tool:g1");
  EXPECT_TRUE(MessageIDFor(tool({rcv::ToolCallResponsePart{}}))->starts_with("sha1:"));
  EXPECT_EQ(*MessageIDFor(regMsg("user", "x", "given")), "given");
  EXPECT_EQ(*MessageIDFor(regMsg("user", "hi")), kUserID);
  auto ids = AssignMessageIDs({regMsg("user", "hi"), regMsg("user", "hi"), regMsg("assistant", "a")});
  ASSERT_OK(ids);
  EXPECT_EQ((*ids)[0].ID, (*ids)[1].ID);
  EXPECT_EQ((*ids)[2].ID, "");
}

}  // namespace
}  // namespace unified_tracing::sdk::pipeline
