#include "rer-over/objectstorage/errs/errs.h"

#include <gtest/gtest.h>

#include "base/fmt.h"

namespace rer_over::objectstorage::errs {
namespace {

TEST(ObjectStorageErrs, CopiesMatchTheirSharedValueByResult) {
  const base::Error withMessage = WithMessage(InvalidArgument, "unsupported source type");
  EXPECT_TRUE(base::Is(withMessage, InvalidArgument));
  EXPECT_FALSE(base::Is(withMessage, NoSuchKey));
  EXPECT_TRUE(base::Is(base::Errorf("load: %w", withMessage), InvalidArgument)) << "through wrapping";
  EXPECT_EQ(withMessage.Text(), "result: InvalidArgument, message: unsupported source type, caused by: <nil> ");
  EXPECT_EQ(InvalidArgument.Text(), "result: InvalidArgument, message: , caused by: <nil> ")
      << "the shared value is not changed";

  const base::Error cause = base::New("disk gone");
  const base::Error both = WithError(withMessage, cause);
  EXPECT_TRUE(base::Is(both, cause));
  EXPECT_EQ(both.Text(), "result: InvalidArgument, message: unsupported source type, caused by: disk gone ");
  const auto* v = base::As<Error>(both);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Result(), "InvalidArgument");
  EXPECT_EQ(v->RawErr(), cause);
}

}  // namespace
}  // namespace rer_over::objectstorage::errs
