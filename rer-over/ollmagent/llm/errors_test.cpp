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
  plain.Reason = "length";
  EXPECT_EQ(NewFinishError(plain).Text(), "finish reason: length");
  EXPECT_TRUE(plain.IsChargeable());
  FinishError withCause = plain;
  withCause.Reason = "content_filter";
  withCause.Cause = base::New("blocked");
  auto err = base::Errorf("call: %w", NewFinishError(withCause));
  EXPECT_EQ(err.Text(), "call: finish reason: content_filter: blocked");
  EXPECT_EQ(IsFinishError(err).value_or("?"), "content_filter");
  EXPECT_FALSE(IsFinishError(base::New("x")));
  EXPECT_FALSE(IsFinishError({}));
  EXPECT_FALSE(IsChargeable(base::As<FinishError>(err)));
  EXPECT_FALSE(IsChargeable(nullptr));
  for (const char* r : {"", "stop", "tool_calls", "length"}) {
    FinishError f;
    f.Reason = r;
    EXPECT_TRUE(f.IsChargeable()) << r;
  }
  for (const char* r : {"context", "sensitive", "content_filter"}) {
    FinishError f;
    f.Reason = r;
    EXPECT_FALSE(f.IsChargeable()) << r;
  }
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
