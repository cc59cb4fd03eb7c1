#include "quillo/core/connectors/mail/mcp_tools/imap.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace quillo::core::connectors::mail::mcp_tools {
namespace {

TEST(IMAPValues, ParsesListsStringsLiteralsAndNil) {
  auto v = internal::ParseIMAPValues("1 FETCH (UID 7 FLAGS (\\Seen) BODY[] {5}\r\nab\"c) X \"q\\\"t\" NIL)");
  ASSERT_OK(v);
  ASSERT_EQ(v->size(), 3u);
  const auto& items = (*v)[2].items;
  ASSERT_EQ(items.size(), 9u);
  EXPECT_EQ(items[3].items.at(0).text, "\\Seen");
  EXPECT_EQ(items[4].text, "BODY[]");
  EXPECT_EQ(items[5].text, "ab\"c)") << "a literal is taken byte for byte";
  EXPECT_EQ(items[6].text, "X");
  EXPECT_EQ(items[7].text, "q\"t");
  EXPECT_TRUE(items[8].IsNil());
  EXPECT_FALSE(internal::ParseIMAPValues("(A (B)"));
}

TEST(IMAPValues, WritesCompactUIDSets) {
  EXPECT_EQ(internal::UIDSet({5, 1, 2, 3, 9, 10, 3}), "1:3,5,9:10");
  EXPECT_EQ(internal::UIDSet({42}), "42");
}

TEST(IMAPAddresses, FormatDisplayNamesAndDates) {
  EXPECT_EQ(FormatAddress({"Ann", "ann", "x.test"}), "Ann <ann@x.test>");
  EXPECT_EQ(FormatAddress({"", "ann", "x.test"}), "ann@x.test");
  EXPECT_EQ(FormatAddress({}), "");
  EXPECT_EQ(EnvelopeDate("Mon, 5 Jan 2026 10:00:00 +0800"), "2026-01-05T10:00:00+08:00");
  EXPECT_EQ(EnvelopeDate("5 Jan 2026 10:00:00 +0000"), "2026-01-05T10:00:00Z");
  EXPECT_EQ(EnvelopeDate(""), "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace quillo::core::connectors::mail::mcp_tools
