#include "rer-over/ollmagent/llm/errors.h"

#include <gtest/gtest.h>

#include "base/fmt.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm {
namespace {

TEST(LLMError, TextAndUnwrap) {
  auto inner = base::New("read: connection reset");
  Error e;
  e.Code = "GatewayError";
  e.Message = "boom";
  e.TaskID = "t1";
  e.RequestID = "r1";
  e.InnerErr = inner;
  auto err = NewError(e);
  EXPECT_EQ(err.Text(), "code:GatewayError message:boom taskid:t1 requestid:r1");
  EXPECT_TRUE(base::Is(err, inner));
  auto wrapped = base::Errorf("chat: %w", err);
  const Error* found = base::As<Error>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Code, "GatewayError");

  EXPECT_TRUE(NewError(Error{}).Unwrap().empty());
}

}  // namespace
}  // namespace rer_over::ollmagent::llm

namespace rer_over::ollmagent::llm {
namespace {

TEST(LLMFinishError, TextChargeAndSearch) {
  FinishError plain;
  plain.Reason = FinishReason::Length;
  EXPECT_EQ(NewFinishError(plain).Text(), "finish reason: length");
  EXPECT_TRUE(plain.IsChargeable());
  FinishError withCause = plain;
  withCause.Reason = FinishReason::ContentFilter;
  withCause.Cause = base::New("blocked");
  auto err = base::Errorf("call: %w", NewFinishError(withCause));
  EXPECT_EQ(err.Text(), "call: finish reason: content_filter: blocked");
  EXPECT_EQ(IsFinishError(err).value_or(FinishReason::None), FinishReason::ContentFilter);
  EXPECT_FALSE(IsFinishError(base::New("x")));
  EXPECT_FALSE(IsFinishError({}));
  EXPECT_FALSE(IsChargeable(base::As<FinishError>(err)));
  EXPECT_FALSE(IsChargeable(nullptr));
  for (const char* r : {"", "stop", "tool_calls", "length"}) {
    FinishError f;
    f.SetReason(r);
    EXPECT_TRUE(f.IsChargeable()) << r;
  }
  for (const char* r : {"context", "sensitive", "content_filter"}) {
    FinishError f;
    f.SetReason(r);
    EXPECT_FALSE(f.IsChargeable()) << r;
  }
}

// The text edge of a finish reason: every known text reads to its value and back; any other text
// is Other, whose words a holder keeps and shows; the empty text is no reason.
TEST(LLMFinishReason, TextEdge) {
  const std::pair<std::string_view, FinishReason> known[] = {
      {"stop", FinishReason::Stop},
      {"length", FinishReason::Length},
      {"context", FinishReason::Context},
      {"sensitive", FinishReason::Sensitive},
      {"tool_calls", FinishReason::ToolCalls},
      {"content_filter", FinishReason::ContentFilter},
  };
  for (const auto& [text, reason] : known) {
    EXPECT_EQ(ParseFinishReason(text), reason) << text;
    EXPECT_EQ(FinishReasonText(reason), text);
    EXPECT_EQ(FinishReasonText(reason, "ignored"), text) << "only Other shows kept words";
  }
  EXPECT_EQ(ParseFinishReason(""), FinishReason::None);
  EXPECT_EQ(FinishReasonText(FinishReason::None), "");
  for (std::string_view text : {"end_turn", "Stop", "stop ", "function_call"}) {
    EXPECT_EQ(ParseFinishReason(text), FinishReason::Other) << text;
    FinishError f;
    f.SetReason(text);
    EXPECT_EQ(f.ReasonText(), text);
    EXPECT_EQ(NewFinishError(f).Text(), "finish reason: " + std::string(text));
    EXPECT_TRUE(f.IsChargeable()) << text;
    EXPECT_FALSE(IsCutFinishReason(f.Reason)) << text;
  }
  EXPECT_EQ(FinishReasonText(FinishReason::Other), "other");
  EXPECT_EQ(ParseFinishReason(FinishReasonText(FinishReason::Other)), FinishReason::Other);
  FinishError known2;
  known2.OtherReason = "stale";
  known2.SetReason("length");
  EXPECT_EQ(known2.Reason, FinishReason::Length);
  EXPECT_EQ(known2.OtherReason, "") << "a known reason keeps no words";
  EXPECT_TRUE(IsCutFinishReason(known2.Reason));
}

TEST(LLMError, JSONOfAGatewayErrorBody) {
  Error e;
  ASSERT_OK(e.DecodeJSON(R"({"code":"RateLimit","message":"slow down","retry_after_ms":1500,"other":1})"));
  EXPECT_EQ(e.Code, "RateLimit");
  EXPECT_EQ(e.Message, "slow down");
  EXPECT_EQ(e.RetryAfterMs, 1500);
  std::string out;
  e.AppendJSON(out);
  EXPECT_EQ(out, R"({"code":"RateLimit","message":"slow down","retry_after_ms":1500})");
  Error untouched;
  EXPECT_TRUE(untouched.DecodeJSON(R"({"code":1})"));
  EXPECT_EQ(untouched.Code, "");
}

}  // namespace
}  // namespace rer_over::ollmagent::llm
