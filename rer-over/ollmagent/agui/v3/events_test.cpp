#include "rer-over/ollmagent/agui/v3/events.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testsupport/ok.h"

namespace rer_over::ollmagent::agui::v3 {
namespace {

TEST(EventsTest, TypesAndBodies) {
  SteerAccepted accepted;
  accepted.CreateTime = 123;
  accepted.SteerID = "s";
  accepted.RunID = "r";
  accepted.GroupID = "g";
  accepted.AgentInput = R"({ "text" : "a<b" })";
  SteerAccepted acceptedEmpty;
  SteerConsumed consumed;
  consumed.CreateTime = 5;
  consumed.SteerID = "s";
  SteerFailed failed;
  failed.RunID = "r";
  UserInput input(R"({"text": "hi"})");

  struct Case {
    const Event* event;
    std::string type, body;
  };
  const std::vector<Case> cases = {
      {&accepted, "steer.accepted",
       R"({"steer_id":"s","run_id":"r","group_id":"g","agent_input":{"text":"a<b"}})"},
      {&acceptedEmpty, "steer.accepted", R"({"steer_id":"","run_id":"","group_id":"","agent_input":null})"},
      {&consumed, "steer.consumed", R"({"steer_id":"s","run_id":"","group_id":""})"},
      {&failed, "steer.failed", R"({"steer_id":"","run_id":"r","group_id":""})"},
      {&input, "user.input", R"({"text": "hi"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event->EventType(), c.type);
    auto body = c.event->MarshalJSON();
    ASSERT_OK(body) << c.type;
    EXPECT_EQ(*body, c.body) << c.type;
  }
}

TEST(EventsTest, InvalidRawJSONIsRefused) {
  SteerAccepted accepted;
  accepted.AgentInput = "{oops";
  EXPECT_EQ(
      accepted.MarshalJSON().error().Text(),
      "json: error calling MarshalJSON for type json.RawMessage: invalid character 'o' looking for beginning "
      "of object key string");
  UserInput input("not json");
  EXPECT_FALSE(input.MarshalJSON().has_value());
}

}  // namespace
}  // namespace rer_over::ollmagent::agui::v3
