#include "velocli/auth/auth.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/io.h"
#include "testsupport/ok.h"
#include "velocli/testing/fake_suite_testing.h"

namespace velocli::auth {
namespace {

using error::AuthError;
using testing::RequestDialog;
using testing::StatusAnswer;

const base::Context authCtx;

bool authReaped(int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

TEST(AuthStatusAnswer, ReadsJSONThenTheThreeWords) {
  struct statusCase {
    std::string text;
    AuthStatus want;
  };
  const statusCase cases[] = {
      {R"({"authorized":true})", AuthStatus::Authorized},
      {R"({"authorized":false,"error_code":3})", AuthStatus::NotAuthorized},
      {" {\"authorized\":false}\n", AuthStatus::NotAuthorized},
      {R"({})", AuthStatus::Unknown},
      {R"({"authorized":null})", AuthStatus::Unknown},
      {R"({"authorized":true,"extra":[1,2]})", AuthStatus::Authorized},
      {R"({"authorized":true,"error_code":null})", AuthStatus::Unknown},
      {R"({"authorized":true,"error_code":1.5})", AuthStatus::Unknown},
      {R"({"authorized":"true"})", AuthStatus::Unknown},
      {R"({"authorized":true,"authorized":true})", AuthStatus::Unknown},
      {R"({"authorized":true} x)", AuthStatus::Unknown},
      {R"([true,0])", AuthStatus::Authorized},
      {R"([false, 7])", AuthStatus::NotAuthorized},
      {R"([null,0])", AuthStatus::Unknown},
      {R"([true])", AuthStatus::Unknown},
      {R"([true,0,0])", AuthStatus::Unknown},
      {"authorized", AuthStatus::Authorized},
      {"  Denied \n", AuthStatus::NotAuthorized},
      {"NOT AUTHORIZED", AuthStatus::NotAuthorized},
      {"\xe3\x80\x80"
       "denied\xc2\xa0",
       AuthStatus::NotAuthorized},
      {"Authorized\t", AuthStatus::Authorized},
      {"not  authorized", AuthStatus::Unknown},
      {"not_authorized", AuthStatus::Unknown},
      {"yes", AuthStatus::Unknown},
      {"", AuthStatus::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::StatusFromAnswer(c.text), c.want) << c.text;
}

class AuthTest : public testing::FakeSuiteTest {
 protected:
  AuthManager manager() const { return {.client_id = "com.orvane.velocli", .exe_path = exe_}; }
  void status(int exit, std::string out) {
    Play({.auth_status = StatusAnswer{.exit = exit, .out = std::move(out)}});
  }
  void dialog(RequestDialog d) { Play({.auth_request = std::move(d)}); }
};

TEST_F(AuthTest, TheStatusComesFromAProcessOfItsOwnThatExitsWithZero) {
  status(0, "{\"authorized\":true}\n");
  auto got = manager().check_status(authCtx);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, AuthStatus::Authorized);
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].argv,
            (std::vector<std::string>{exe_, "--auth-status", "--client-id", "com.orvane.velocli"}));
  EXPECT_TRUE(authReaped(starts[0].pid));

  status(1, "{\"authorized\":true}\n");
  EXPECT_EQ(manager().check_status(authCtx).value(), AuthStatus::Unknown)
      << "a status process that fails says nothing";
  status(0, "denied");
  EXPECT_EQ(manager().check_status(authCtx).value(), AuthStatus::NotAuthorized);
}

TEST_F(AuthTest, AnExecutableHoldingVeloofficeGetsTheCliPrefix) {
  const std::string exe = Install("opt/velooffice/suite");
  status(0, "authorized");
  AuthManager m{.client_id = "com.orvane.velocli", .exe_path = exe};
  EXPECT_EQ(m.check_status(authCtx).value(), AuthStatus::Authorized);
  EXPECT_EQ(Starts()[0].argv, (std::vector<std::string>{exe, "CLI", "--cli-auth", "--auth-status",
                                                        "--client-id", "com.orvane.velocli"}));
}

TEST_F(AuthTest, AMissingExecutableIsAnIoErrorOfBothOperations) {
  AuthManager m{.client_id = "com.orvane.velocli", .exe_path = dir_.Join("missing/suite")};
  auto s = m.check_status(authCtx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, AuthError::Kind::Io);
  base::StringReader in("yes\n");
  base::StringWriter err;
  auto r = m.request_authorization(authCtx, {.In = &in, .Err = &err});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AuthError::Kind::Io);
  EXPECT_TRUE(r.error().Text().starts_with("io error: ")) << r.error().Text();
}

TEST_F(AuthTest, TheDialogueShowsTheQuestionAndPassesTheTrimmedAnswerOn) {
  dialog({.before = {"first line\nsecond", " line\n"},
          .question = "Allow velocli? (yes/no) ",
          .after = {"thanks\n", "bye"}});
  base::StringReader in("  yes \nnot read");
  base::StringWriter err;
  auto got = manager().request_authorization(authCtx, {.In = &in, .Err = &err});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(*got);
  EXPECT_EQ(err.str(), "first line\nsecond line\nAllow velocli? (yes/no) thanks\nbye");
  auto answers = testing::Events(Log(), "answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].answer, "yes\n");
  EXPECT_EQ(base::ReadAll(in).value(), "not read") << "nothing after the answer's line is taken";
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].argv,
            (std::vector<std::string>{exe_, "--auth-request", "--client-id", "com.orvane.velocli"}));
  EXPECT_TRUE(authReaped(starts[0].pid));
}

TEST_F(AuthTest, WhatTheSuiteDecidesAfterTheQuestion) {
  struct dialogCase {
    std::string name;
    RequestDialog dialog;
    std::string input;
    bool granted;
    std::string answerSeen;
  };
  const dialogCase cases[] = {
      {"refused", {.question = "ok? (yes/no)"}, "no\n", false, "no\n"},
      {"never asked, exit 0", {.question = ""}, "yes\n", false, ""},
      {"an empty input gives a bare line feed", {.question = "(yes/no)", .accept = ""}, "", true, "\n"},
      {"granted but the suite fails", {.question = "(yes/no)", .granted_exit = 3}, "yes\n", false, "yes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialog(c.dialog);
    if (base::fs::Exists(LogPath())) {
      ASSERT_EQ(::truncate(LogPath().c_str(), 0), 0);
    }
    base::StringReader in(c.input);
    base::StringWriter err;
    auto got = manager().request_authorization(authCtx, {.In = &in, .Err = &err});
    if (c.granted) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_TRUE(*got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "authorization denied");
    }
    auto answers = testing::Events(Log(), "answer");
    if (c.answerSeen.empty()) {
      EXPECT_TRUE(answers.empty());
    } else {
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].answer, c.answerSeen);
    }
  }
}

TEST_F(AuthTest, OnlyTheFirstQuestionIsAnsweredAndAQuestionInsideAFinishedLineIsShown) {
  dialog({.before = {"(yes/no) said in a whole line\n"},
          .question = "really? (yes/no) ",
          .after = {"again? (yes/no) "}});
  base::StringReader in("yes\nyes\n");
  base::StringWriter err;
  auto got = manager().request_authorization(authCtx, {.In = &in, .Err = &err});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(err.str(), "(yes/no) said in a whole line\nreally? (yes/no) again? (yes/no) ");
  EXPECT_EQ(base::ReadAll(in).value(), "yes\n") << "one answer only";
}

}  // namespace
}  // namespace velocli::auth
