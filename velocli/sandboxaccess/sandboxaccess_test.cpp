#include "velocli/sandboxaccess/sandboxaccess.h"

#include <gtest/gtest.h>

#include "velocli/testing/fake_suite_testing.h"

namespace velocli::sandboxaccess {
namespace {

const base::Context grantCtx;

class GrantTest : public testing::FakeSuiteTest {
 protected:
  std::string grant(testing::GrantAnswer answer, std::string_view word = GrantDirWord) {
    Play({.grant = std::move(answer)});
    auto got = run_grant(grantCtx, word, dir_.path());
    return got ? "ok" : got.error().Text();
  }
};

TEST_F(GrantTest, TheSuiteRunsWithTheWordAndThePathAloneAndItsAnswerDecides) {
  const std::string exe = InstallBundle("");  // a path holding "velooffice": still no "CLI" before the word
  EXPECT_EQ(grant({.out = "\n{\"ok\":true,\"error\":\"ignored\",\"extra\":1}\n\n"}), "ok");
  const auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].argv, (std::vector<std::string>{exe, "grant-dir-access", dir_.path()}));
  EXPECT_EQ(starts[0].client_id, std::nullopt);
  EXPECT_EQ(grant({.out = R"({"ok":true})"}, GrantFileWord), "ok");
  EXPECT_EQ(Starts().back().argv[1], "grant-file-access");

  const std::pair<testing::GrantAnswer, std::string> refused[] = {
      {{.out = R"({"ok":false})"}, "command error: access denied"},
      {{.out = R"({"ok":false,"error":null})"}, "command error: access denied"},
      {{.out = R"({"ok":false,"error":""})"}, "command error: "},
      {{.out = R"({"ok":false,"error":"user said no"})"}, "command error: user said no"},
      {{.exit = 3, .out = R"({"ok":true})", .err = "  boom \n"},
       "command error: velooffice grant-dir-access exited non-zero; stderr: boom"},
      {{},
       "command error: invalid grant response from velooffice: unexpected end of JSON input; stdout=; "
       "stderr="},
      {{.out = "{\"ok\":true} more", .err = "e"},
       "command error: invalid grant response from velooffice: invalid character 'm' after top-level value; "
       "stdout={\"ok\":true} more; stderr=e"},
      {{.out = " {\"error\":\"x\"}\n"},
       "command error: invalid grant response from velooffice: decode GrantResponse.ok: want a boolean, got "
       "nothing; stdout= {\"error\":\"x\"}\n; stderr="},
      {{.out = R"({"ok":"yes"})"},
       "command error: invalid grant response from velooffice: decode GrantResponse.ok: want a boolean, got "
       "a "
       "string; stdout={\"ok\":\"yes\"}; stderr="},
  };
  for (const auto& [answer, want] : refused) EXPECT_EQ(grant(answer), want) << answer.out;
}

TEST_F(GrantTest, ALongErrorOutputIsQuotedByItsLast200Characters) {
  std::string err;
  for (int i = 0; i < 500; ++i) err.push_back(static_cast<char>('a' + i % 26));
  const std::string got = grant({.exit = 3, .err = err});
  EXPECT_EQ(got, "command error: velooffice grant-dir-access exited non-zero; stderr: ..." + err.substr(300));

  EXPECT_EQ(tail_chars(" \n" + std::string(200, 'x') + "\t"), std::string(200, 'x'));
  // Characters, not bytes: 201 two-byte letters keep their last 200 whole.
  std::string wide;
  for (int i = 0; i < 201; ++i) wide += i == 0 ? "ä" : "é";
  std::string last;
  for (int i = 0; i < 200; ++i) last += "é";
  EXPECT_EQ(tail_chars(wide), "..." + last);
}

TEST_F(GrantTest, WithoutASuiteNothingStarts) {
  env_.Set("VELOCLI_PATH", std::nullopt);
  env_.Set("PATH", dir_.Join("empty"));
  auto got = run_grant(grantCtx, GrantFileWord, "/x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, error::VeloCliError::Kind::VeloNotFound);
  EXPECT_TRUE(Starts().empty());
}

}  // namespace
}  // namespace velocli::sandboxaccess
