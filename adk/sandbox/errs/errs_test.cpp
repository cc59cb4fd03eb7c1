#include "adk/sandbox/errs/errs.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/fmt.h"

namespace adk::sandbox::errs {
namespace {

TEST(ErrsCode, NamesOutsideTheTableAreUnknown) {
  const struct {
    int64_t code;
    std::string_view want;
  } cases[] = {{0, "Unknown"},       {1, "KeyNotExisted"},   {3, "InvalidArgument"}, {16, "Timeout"},
               {19, "CompactFailed"}, {20, "Unknown"},        {-1, "Unknown"}};
  for (const auto& c : cases) EXPECT_EQ(String(static_cast<Code>(c.code)), c.want) << c.code;
}

TEST(ErrsError, TextShowsCodeMessageAndCause) {
  const base::Error cause = base::New("C");
  EXPECT_EQ(New(Code::InvalidArgument, "M").Text(), "[3] M");
  EXPECT_EQ(Wrap(Code::InvalidArgument, "M", cause).Text(), "[3] M: C");
  EXPECT_EQ(Newf(Code::NotFound, "no %s %d", "page", 7).Text(), "[4] no page 7");
  EXPECT_EQ(Wrapf(Code::CompactFailed, "compact %s", cause, "failed").Text(), "[19] compact failed: C");
  // An absent cause gives the record New gives.
  const base::Error bare = Wrap(Code::Timeout, "late", {});
  EXPECT_EQ(bare.Text(), "[16] late");
  EXPECT_TRUE(bare.Unwrap().empty());
  EXPECT_TRUE(base::Is(Wrap(Code::Timeout, "late", cause), cause));
}

TEST(ErrsError, IsAndCodeOfFollowTheFirstCodedErrorOfTheChain) {
  const base::Error inner = New(Code::InvalidArgument, "inner");
  const base::Error outer = base::Errorf("run: %w", Wrap(Code::CompactFailed, "outer", inner));
  EXPECT_TRUE(Is(outer, Code::CompactFailed));
  EXPECT_FALSE(Is(outer, Code::Timeout));
  EXPECT_FALSE(Is(outer, Code::InvalidArgument)) << "only the first coded error counts";
  EXPECT_EQ(CodeOf(outer), Code::CompactFailed);
  EXPECT_EQ(CodeOf(base::Errorf("a: %w", base::Errorf("b: %w", inner))), Code::InvalidArgument);
  EXPECT_FALSE(Is(base::Error{}, Code::Unknown));
  EXPECT_FALSE(Is(base::New("plain"), Code::Unknown));
  EXPECT_EQ(CodeOf(base::New("plain")), Code::Unknown);
  EXPECT_EQ(CodeOf(base::Error{}), Code::Unknown);
}

TEST(ErrsError, WritesCodeAndMessageAsAnErrorEvent) {
  const base::Error err = Wrap(Code::InvalidArgument, "M <&>", base::New("hidden cause"));
  const auto* e = base::As<Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->MarshalJSON(), R"({"code":3,"message":"M \u003c\u0026\u003e"})");
  EXPECT_EQ(Error::EventType(), "error");
}

}  // namespace
}  // namespace adk::sandbox::errs
