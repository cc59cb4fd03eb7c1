#include "adk/sandbox/pty/terminal_responder.h"

#include <gtest/gtest.h>

#include "adk/sandbox/pty/process_testing.h"
#include "testsupport/ok.h"

namespace adk::sandbox::pty {
namespace {

TEST(TerminalResponder, AnswersKnownQueriesAndPassesTheRestThrough) {
  struct tc {
    std::vector<std::string> chunks;
    std::string output, answers;
  };
  const std::vector<tc> cases = {
      {{"plain text"}, "plain text", ""},
      {{"a\x1b[", "6nb"}, "ab", "\x1b[1;1R"},
      {{"\x1b[5n\x1b[18t"}, "", "\x1b[0n\x1b[8;24;80t"},
      {{"\x1b[?2026$p"}, "", "\x1b[?2026;0$y"},
      {{"\x1b[?$p"}, "\x1b[?$p", ""},
      {{"\x1b[?12345678901$p"}, "\x1b[?12345678901$p", ""},
      {{"\x1b[31mred"}, "\x1b[31mred", ""},
      {{"\x1b[123456789012"}, "\x1b[123456789012", ""},
      {{"\x1b[1\x1b[6n"}, "\x1b[1", "\x1b[1;1R"},
      {{"\x1b"
        "x"},
       "\x1bx",
       ""},
  };
  for (const auto& c : cases) {
    Responder r;
    std::string out, answers;
    for (const auto& chunk : c.chunks) {
      auto got = r.Process(chunk);
      out += got.Output;
      answers += got.Answers;
    }
    out += r.TakePending();
    EXPECT_EQ(out, c.output) << ::testing::PrintToString(c.chunks);
    EXPECT_EQ(answers, c.answers) << ::testing::PrintToString(c.chunks);
  }
}

TEST(TerminalResponder, AFifteenByteSequenceWithoutFinalByteIsComplete) {
  Responder r;
  EXPECT_EQ(r.Process("\x1b[0123456789012").Output, "\x1b[0123456789012");
  EXPECT_EQ(r.TakePending(), "");
  EXPECT_EQ(r.Process("\x1b[012345678901").Output, "") << "fourteen bytes wait for more";
  EXPECT_EQ(r.TakePending(), "\x1b[012345678901");
}

TEST(TerminalResponder, AChildGetsItsAnswerAndItsReaderTheRest) {
  // The child asks for the cursor position, reads the answer and reports it in hex.
  auto p =
      Spawn({.Program = "sh",
             .Args = {"-c", "printf 'before\\033[6nafter\\n'; head -c 6 | od -An -tx1; printf '\\033[1'"},
             .Cwd = "/",
             .OpenStdin = true});
  ASSERT_OK(p);
  RespondToTerminalQueries(**p);
  std::string out = testing::ReadAllText(*(*p)->Stdout);
  EXPECT_EQ(out, "beforeafter\n 1b 5b 31 3b 31 52\n\x1b[1");
  EXPECT_OK((*p)->Wait(base::Context::Background()));
  EXPECT_OK((*p)->CloseStreams());
}

TEST(TerminalResponder, ClosingTheReaderEndsTheCopy) {
  auto p = Spawn({.Program = "sh", .Args = {"-c", "echo hi; sleep 100"}, .Cwd = "/"});
  ASSERT_OK(p);
  RespondToTerminalQueries(**p);
  EXPECT_TRUE(testing::ReadUntil(*(*p)->Stdout, "hi"));
  EXPECT_OK((*p)->Stdout->Close());
  EXPECT_OK((*p)->Kill());
  EXPECT_TRUE((*p)->Wait(base::Context::Background()));
  EXPECT_OK((*p)->CloseStreams());
}

}  // namespace
}  // namespace adk::sandbox::pty
