#include "quillo/core/sessions/run_event.h"

#include <gtest/gtest.h>

#include <optional>
#include <type_traits>

#include "base/json.h"
#include "testsupport/ok.h"

namespace quillo::core::sessions {
namespace {

TEST(RunEventNormalForm, StoredFormsNameTheRunAndKeepMemberValuesAsTheyCame) {
  struct row {
    std::string type;
    std::string body;
    std::string want;
  };
  for (const row& r : std::vector<row>{
           {"component.start", R"({"type":"c_text","id":"c1","group_id":"other","payload":{"n":1.50, "m":[1, 2]}})",
            R"({"group_id":"42","id":"c1","payload":{"n":1.50,"m":[1,2]},"run_id":"42","type":"c_text"})"},
           {"run.end", R"({"id":"7","agent_time":3})", R"({"agent_time":3,"group_id":"42","id":"42","run_id":"42"})"},
           {"force.stop", R"({"reason":"interrupted"})", R"({"group_id":"42","id":"42","reason":"interrupted","run_id":"42"})"},
           {"turn.start", "", R"({"group_id":"42","run_id":"42"})"},
           {"component.content", R"({"delta":"<b>&","k":1,"k":2})",
            R"({"delta":"\u003cb\u003e\u0026","group_id":"42","k":2,"run_id":"42"})"},
           // Keys in byte order, the last of a repeated key, the run's ids over any sent.
           {"run.start", R"({"z":1,"run_id":"x","a":{"b" : 2},"id":"y","run_id":"w","a":3,"group_id":"g"})",
            R"({"a":3,"group_id":"42","id":"42","run_id":"42","z":1})"},
           {"component.content", "{\"\u00e9\":1,\"Z\":2,\"a\":3,\"Z\":4,\"\\u0061b\":5}",
            "{\"Z\":4,\"a\":3,\"ab\":5,\"group_id\":\"42\",\"run_id\":\"42\",\"\u00e9\":1}"},
           // A reasoning end reaches clients with its plain text only.
           {"component.end", R"({"type":"c_reasoning","id":"r1","full_content":{"content":"think","encrypted_content":"enc"}})",
            R"({"full_content":"think","group_id":"42","id":"r1","run_id":"42","type":"c_reasoning"})"},
           {"component.end", R"({"type":"c_reasoning","id":"r1","full_content":"plain"})",
            R"({"full_content":"plain","group_id":"42","id":"r1","run_id":"42","type":"c_reasoning"})"},
           {"component.end", R"({"type":"c_reasoning","id":"r1","full_content":12})",
            R"({"full_content":"","group_id":"42","id":"r1","run_id":"42","type":"c_reasoning"})"},
           {"component.end", R"({"type":"c_reasoning","id":"r1"})",
            R"({"full_content":"","group_id":"42","id":"r1","run_id":"42","type":"c_reasoning"})"},
           {"component.end", R"({"type":"c_text","id":"t1","full_content":{"content":"x"}})",
            R"({"full_content":{"content":"x"},"group_id":"42","id":"t1","run_id":"42","type":"c_text"})"},
       }) {
    auto got = normalizeRunEvent("42", RunUIEvent(r.type, r.body, 1234));
    ASSERT_OK(got) << r.body;
    EXPECT_EQ(got->Body, r.want) << r.body;
    EXPECT_EQ(got->Type, r.type);
    EXPECT_EQ(got->CreateTime, 1234);
  }
}

TEST(RunEventNormalForm, UserInputIsStoredByteForByte) {
  const std::string body = R"({"AgentInput":{"text":"<hi>", "n":1.50},"request_id":"7"})";
  auto got = normalizeRunEvent("42", RunUIEvent("user.input", body, 99));
  ASSERT_OK(got);
  EXPECT_EQ(got->Body, body);
  EXPECT_EQ(got->CreateTime, 0);
  EXPECT_EQ(normalizeRunEvent("42", RunUIEvent("user.input", "[1]")).error().Text(),
            "normalize run event user.input: json: cannot unmarshal array into a JSON object");
  EXPECT_EQ(normalizeRunEvent("42", RunUIEvent("user.input", "")).error().Text(),
            "normalize run event user.input: must be a required JSON object");
}

TEST(RunEventNormalForm, Refusals) {
  EXPECT_EQ(normalizeRunEvent("", RunUIEvent("run.start", "{}")).error().Text(), "normalize run event: empty run ID");
  EXPECT_EQ(normalizeRunEvent("1", RunUIEvent()).error().Text(), "normalize run event: nil event");
  EXPECT_EQ(normalizeRunEvent("1", RunUIEvent("run.start", "null")).error().Text(),
            "normalize run event run.start: payload must be a JSON object");
  auto broken = normalizeRunEvent("1", RunUIEvent("run.start", "{"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Text().starts_with("normalize run event run.start: ")) << broken.error().Text();
  // A body that is no one object is refused with what is wrong with it: its syntax error, else
  // that it is no object.
  for (std::string_view body : {"{", R"({"a":1} {})", R"({"a":1,})", R"({"a":[1})", "{} x"}) {
    SCOPED_TRACE(body);
    auto got = normalizeRunEvent("1", RunUIEvent("component.start", std::string(body)));
    ASSERT_FALSE(got.has_value());
    const base::Error syntax = base::json::Valid(body);
    ASSERT_TRUE(syntax);
    EXPECT_EQ(got.error().Text(), "normalize run event component.start: " + syntax.Text());
  }
  for (std::string_view body : {"[1]", R"("text")", "7", " null "}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(normalizeRunEvent("1", RunUIEvent("turn.start", std::string(body))).error().Text(),
              "normalize run event turn.start: payload must be a JSON object");
  }
}

TEST(RunEventNormalForm, WireAndRecordOfAUserInput) {
  struct row {
    std::string stored;
    std::string want;
  };
  for (const row& r : std::vector<row>{
           {R"({"AgentInput":{"text":"hi"},"request_id":"7","agent_input":"old"})",
            R"({"agent_input":{"text":"hi"},"group_id":"42","request_id":"7"})"},
           {R"({"AgentInput":null,"request_id":"7","group_id":"9"})", R"({"AgentInput":null,"group_id":"42","request_id":"7"})"},
           {R"({"request_id":"7"})", R"({"group_id":"42","request_id":"7"})"},
       }) {
    auto got = wireRunEventForClient("42", RunUIEvent("user.input", r.stored));
    ASSERT_OK(got);
    EXPECT_EQ(got->Body, r.want);
  }
  EXPECT_EQ(wireUserInputEvent("42", "null").error().Text(), "user input must be a JSON object");
  EXPECT_TRUE(wireUserInputEvent("42", "{").error().Text().starts_with("decode user input: "));
  RunUIEvent other("run.start", R"({"b":1,"a":2})", 5);
  EXPECT_EQ(wireRunEventForClient("42", other)->Body, other.Body);

  EXPECT_EQ(*newSmartDeskUserInput("", "7", "desktop", "quilloperch"),
            R"({"AgentInput":null,"request_id":"7","client_type":"desktop","open_position":"app_server","agent":"quilloperch"})");
  EXPECT_EQ(*newSmartDeskUserInput(R"({ "text": "<a>", "n": 1.50 })", "7", "desktop", "quilloperch"),
            R"({"AgentInput":{"text":"\u003ca\u003e","n":1.50},"request_id":"7","client_type":"desktop","open_position":"app_server","agent":"quilloperch"})");
  EXPECT_TRUE(newSmartDeskUserInput("{", "7", "d", "a").error().Text().starts_with("marshal Smart Desk user input: "));
}

// The stored copy of a turn never holds the key of the user's own model endpoint.
TEST(RunEventTest, StoredUserInputDropsTheCustomModelKey) {
  struct tc {
    std::string in, wantInput;
  };
  for (const tc& c : std::vector<tc>{
           {R"({"text":"hi","custom_model":{"provider":"p","api_key":"sk-1","model_name":"m"},"n":1.50})",
            R"({"text":"hi","custom_model":{"provider":"p","model_name":"m"},"n":1.50})"},
           {R"({"custom_model":{"api_key":"a"},"custom_model":{"api_key":"b","x":1}})",
            R"({"custom_model":{},"custom_model":{"x":1}})"},
           {R"({"custom_model":null,"api_key":"kept: not a model's"})", R"({"custom_model":null,"api_key":"kept: not a model's"})"},
       }) {
    SCOPED_TRACE(c.in);
    auto got = newSmartDeskUserInput(c.in, "7", "d", "a");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, R"({"AgentInput":)" + c.wantInput + R"(,"request_id":"7","client_type":"d","open_position":"app_server","agent":"a"})");
  }
}

// An event moves through the run's queues: a move must hand its body over, not copy it.
TEST(RunEventTest, MovingAnEventHandsItsBodyOver) {
  static_assert(std::is_nothrow_move_constructible_v<RunUIEvent>);
  RunUIEvent ev("c_text", std::string(4096, 'x'), 7);
  const char* body = ev.Body.data();
  std::optional<RunUIEvent> queued(std::move(ev));
  EXPECT_EQ(queued->Body.data(), body);
  RunUIEvent out;
  out = std::move(*queued);
  EXPECT_EQ(out.Body.data(), body);
  EXPECT_EQ(out.Type, "c_text");
  EXPECT_EQ(out.CreateTime, 7);
}

}  // namespace
}  // namespace quillo::core::sessions
