#include "quillo/core/history/decode.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace quillo::core::history {
namespace {

namespace agui = rer_over::ollmagent::agui::v3;

std::string userInputOf(std::string_view data) {
  auto ev = DecodeEvent("user.input", data);
  if (!ev) return "error: " + ev.error().Text();
  const auto* in = agui::As<agui::UserInput>(ev->get());
  return in ? in->JSON : "?";
}

TEST(HistoryDecodeEventTest, UserInputsAreTheirAgentInput) {
  EXPECT_EQ(userInputOf(R"({"AgentInput":{"text":"hi"},"request_id":"1","agent":"quilloperch"})"),
            R"({"text":"hi"})");
  EXPECT_EQ(userInputOf(R"({"agent_input":{"text":"snake"},"AgentInput":{"text":"camel"}})"), R"({"text":"snake"})");
  EXPECT_EQ(userInputOf(R"({"AgentInput":null,"request_id":"1"})"), R"({"AgentInput":null,"request_id":"1"})");
  EXPECT_EQ(userInputOf(R"({"text":"plain"})"), R"({"text":"plain"})");
  EXPECT_EQ(userInputOf(R"({"_host_environment_context":"<environment_context></environment_context>"})"),
            "error: unmarshal event user.input: legacy host environment record requires history adaptation");
  EXPECT_TRUE(userInputOf("{").starts_with("error: unmarshal event user.input: ")) << userInputOf("{");
}

TEST(HistoryDecodeEventTest, SteerRecordsAndTheStoreDecoder) {
  auto accepted = DecodeEvent("steer.accepted", R"({"steer_id":"st","run_id":"1","group_id":"1","agent_input":{"text":"x"}})");
  ASSERT_OK(accepted);
  const auto* a = agui::As<agui::SteerAccepted>(accepted->get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->SteerID, "st");
  EXPECT_EQ(a->AgentInput, R"({"text":"x"})");
  auto consumed = DecodeEvent("steer.consumed", R"({"steer_id":"st"})");
  ASSERT_OK(consumed);
  EXPECT_EQ((*consumed)->EventType(), "steer.consumed");
  auto failed = DecodeEvent("steer.failed", R"({"steer_id":5})");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("unmarshal event steer.failed: ")) << failed.error().Text();
  auto end = DecodeEvent("run.end", R"({"id":"1"})");
  ASSERT_OK(end);
  EXPECT_EQ((*end)->EventType(), "run.end");
  auto unknown = DecodeEvent("c_mystery", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown event type: c_mystery");
}

}  // namespace
}  // namespace quillo::core::history
