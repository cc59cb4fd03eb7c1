// EXPECT_OK(expr) and ASSERT_OK(expr): expr is a base::Error or a base::Result<T>, and succeeds when
// it holds no error. A failure prints the expression and the error's text; more can be streamed in
// as with any assertion:
//
//   ASSERT_OK(store.Append(items)) << "batch " << i;
//   auto got = Query(ctx, id);
//   ASSERT_OK(got);
#pragma once

#include <gtest/gtest.h>

#include <expected>

#include "base/error.h"

namespace testsupport::internal {

inline ::testing::AssertionResult failedWith(const char* expr, const base::Error& err) {
  return ::testing::AssertionFailure() << expr << " failed: " << err.Text();
}

inline ::testing::AssertionResult IsOK(const char* expr, const base::Error& err) {
  if (!err) return ::testing::AssertionSuccess();
  return failedWith(expr, err);
}

template <class T>
::testing::AssertionResult IsOK(const char* expr, const std::expected<T, base::Error>& result) {
  if (result.has_value()) return ::testing::AssertionSuccess();
  return failedWith(expr, result.error());
}

}  // namespace testsupport::internal

#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::testsupport::internal::IsOK, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::testsupport::internal::IsOK, expr)
