#include "adk/sandbox/errs/errs.h"

#include <gtest/gtest.h>

#include "base/fmt.h"

namespace adk::sandbox::errs {
namespace {

TEST(Errs, TextForms) {
  EXPECT_EQ(New(Code::InvalidArgument, "bad input").Text(), "[3] bad input");
  EXPECT_EQ(New(Code::CompactFailed, "compact", base::New("boom")).Text(), "[19] compact: boom");
}

TEST(Errs, IsLooksAtTheFirstCodedErrorOnly) {
  auto inner = New(Code::InvalidArgument, "inner");
  auto outer = base::Errorf("run: %w", New(Code::OperationFailed, "outer", inner));
  EXPECT_TRUE(Is(outer, Code::OperationFailed));
  EXPECT_FALSE(Is(outer, Code::InvalidArgument));
  EXPECT_TRUE(base::Is(outer, inner));
  EXPECT_FALSE(Is(base::Error{}, Code::Unknown));
  EXPECT_FALSE(Is(base::New("plain"), Code::Unknown));
}

}  // namespace
}  // namespace adk::sandbox::errs
