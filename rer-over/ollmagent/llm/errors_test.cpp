#include "rer-over/ollmagent/llm/errors.h"

#include <gtest/gtest.h>

#include "base/fmt.h"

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
