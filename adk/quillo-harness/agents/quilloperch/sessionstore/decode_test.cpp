#include "adk/quillo-harness/agents/quilloperch/sessionstore/decode.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace adk::quillo_harness::agents::quilloperch::sessionstore {
namespace {

namespace agui = rer_over::ollmagent::agui::v3;

TEST(SessionStoreDecodeEventTest, KnownTypesRoundTrip) {
  // Each stored payload decodes into its record and writes back as it was stored.
  const std::pair<const char*, const char*> cases[] = {
      {"run.start", R"({"id":"1","group_id":"1","payload":{"model":"pro"},"request_id":"r"})"},
      {"run.end", R"({"id":"1","group_id":"1","agent_time":12,"credit_consumed":3,"session_credit_consumed":4,)"
                  R"("credit_detail":{"credits_issue":1,"credits_cost":2,"credits_balance":3,"text_usages":[)"
                  R"({"model":"m","input_tokens":5,"output_tokens":6,"cached_tokens":7}],"search_count":0,)"
                  R"("image_count":0,"video_count":0,"video_tokens":0},"usages":{"models":{"m":{"prompt_tokens":1,)"
                  R"("cached_tokens":0,"completion_tokens":2}},"tools":{"bash":3}}})"},
      {"turn.start", R"({"type":"t_x","id":"t","parent_id":"1","group_id":"1","payload":{"a":[1,2]}})"},
      {"turn.end", R"({"type":"","id":"t","parent_id":"1","group_id":"1","agent_time":5})"},
      {"force.stop", R"({"id":"1","group_id":"1","reason":"interrupted","error_code":"E"})"},
      {"component.start", R"({"type":"c_text","id":"c","parent_id":"t","group_id":"1","payload":"p"})"},
      {"component.content", R"({"type":"c_text","id":"c","parent_id":"t","group_id":"1","delta":"He"})"},
      {"component.end", R"({"type":"c_text","id":"c","parent_id":"t","group_id":"1","full_content":{"k":"v"},)"
                        R"("previous_response_id":"prev"})"},
  };
  for (const auto& [type, data] : cases) {
    auto ev = DecodeEvent(type, data);
    ASSERT_OK(ev);
    EXPECT_EQ((*ev)->EventType(), type);
    auto back = (*ev)->MarshalJSON();
    ASSERT_OK(back);
    EXPECT_EQ(*back, data) << type;
  }
}

TEST(SessionStoreDecodeEventTest, EdgeCases) {
  auto end = DecodeEvent("turn.end", "{}");
  ASSERT_OK(end);
  EXPECT_NE(agui::As<agui::TurnEnd>(end->get()), nullptr);

  auto steer = DecodeEvent("steer.accepted", "{}");
  ASSERT_FALSE(steer);
  EXPECT_EQ(steer.error().Text(), "unknown event type: steer.accepted");

  auto wrong = DecodeEvent("component.end", R"({"type":7,"id":"c"})");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Text().starts_with("unmarshal event component.end: ")) << wrong.error().Text();

  auto fraction = DecodeEvent("run.end", R"({"agent_time":1.5})");
  ASSERT_FALSE(fraction);
  EXPECT_TRUE(fraction.error().Text().starts_with("unmarshal event run.end: ")) << fraction.error().Text();

  auto input = DecodeEvent("user.input", "\n{\"text\": \"hi\"}\n");
  ASSERT_OK(input);
  const auto* in = agui::As<agui::UserInput>(input->get());
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->JSON, R"({"text": "hi"})");

  auto broken = DecodeEvent("user.input", "{\"text\":");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().Text().starts_with("unmarshal event")) << broken.error().Text();
}

}  // namespace
}  // namespace adk::quillo_harness::agents::quilloperch::sessionstore
