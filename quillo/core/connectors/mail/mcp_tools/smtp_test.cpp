#include "quillo/core/connectors/mail/mcp_tools/smtp.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace quillo::core::connectors::mail::mcp_tools {
namespace {

TEST(SMTPAddress, SplitsHostAndPortOrTakesAllAsHost) {
  struct Case {
    std::string in, host;
    int port;
  } cases[] = {
      {"smtp.x.test:587", "smtp.x.test", 587}, {"smtp.x.test", "smtp.x.test", 0}, {"[::1]:25", "::1", 25}};
  for (const auto& c : cases) {
    auto got = ParseSMTPAddr(c.in);
    ASSERT_OK(got) << c.in;
    EXPECT_EQ(got->Host, c.host);
    EXPECT_EQ(got->Port, c.port);
  }
  auto bad = ParseSMTPAddr("h:x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("invalid port in SMTP addr \"h:x\": ", 0), 0u);
}

TEST(SMTPRecipients, TakesBareAddressesInListOrder) {
  auto got = SMTPRecipients("Bo <bo@x.test>, cy@x.test", " , dee@x.test", "eve@x.test,bo@x.test");
  ASSERT_OK(got);
  EXPECT_EQ(*got,
            (std::vector<std::string>{"bo@x.test", "cy@x.test", "dee@x.test", "eve@x.test", "bo@x.test"}));
  auto none = SMTPRecipients(" , ", "", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "at least one recipient is required");
  auto bad = SMTPRecipients("not an address", "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("invalid recipient \"not an address\": ", 0), 0u);
}

TEST(SMTPAuth, PicksTheMechanismBySubstring) {
  EXPECT_EQ(SMTPAuthMechanism("PLAIN LOGIN XOAUTH2"), SMTPMechanism::Plain);
  EXPECT_EQ(SMTPAuthMechanism("LOGIN"), SMTPMechanism::Login);
  EXPECT_EQ(SMTPAuthMechanism("LOGIN PLAIN CRAM-MD5"), SMTPMechanism::CRAMMD5);
  EXPECT_EQ(SMTPAuthMechanism("XOAUTH2"), SMTPMechanism::Plain);
}

TEST(SMTPAttachments, ResolveFileURIsAndKeepOtherPaths) {
  EXPECT_EQ(ResolveFilePath("  file:///tmp/a%20b.pdf "), "/tmp/a%20b.pdf");
  EXPECT_EQ(ResolveFilePath("docs/a.pdf"), "docs/a.pdf");
}

}  // namespace
}  // namespace quillo::core::connectors::mail::mcp_tools
