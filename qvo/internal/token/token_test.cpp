#include "qvo/internal/token/token.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace qvo::internal::token {
namespace {

TEST(QvoRefreshTokenLite, WireAndTextForms) {
  QvoRefreshTokenLite m;
  m.key_id = std::string("k\x01\"", 3);
  EXPECT_EQ(m.Marshal(), std::string("\x0a\x03k\x01\"", 5));
  EXPECT_EQ(m.String(), "key_id:\"k\\001\\\"\"");
  QvoRefreshTokenLite back;
  // An unknown varint field (2) before the key is skipped.
  ASSERT_OK(back.Unmarshal(std::string("\x10\x05", 2) + m.Marshal()));
  EXPECT_EQ(back.key_id, m.key_id);
  EXPECT_TRUE(back.Unmarshal("\x0a\x09short"));
  EXPECT_EQ(QvoRefreshTokenLite::GetKeyId(nullptr), "");
  m.Reset();
  EXPECT_EQ(m.Marshal(), "");
  EXPECT_EQ(QvoRefreshTokenLite::GetDescriptor().FullName, "api.QvoRefreshTokenLite");
}

}  // namespace
}  // namespace qvo::internal::token
