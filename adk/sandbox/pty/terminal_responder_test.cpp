#include "adk/sandbox/pty/terminal_responder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "adk/sandbox/pty/process_testing.h"
#include "adk/sandbox/pty/watcher.h"
#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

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

// Over a pipe of Spawn's the responder is read by the process loop: the children it answers cost
// no thread each, and each gets its answer before the text around its query is handed on.
TEST(TerminalResponder, ChildrenAnsweredOnTheProcessLoopCostNoThreadEach) {
  constexpr int kChildren = 8;
  auto threads = [] {
    auto entries = base::fs::ReadDir("/proc/self/task");
    return entries ? static_cast<int>(entries->size()) : -1;
  };
  const int before = threads();
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> out(kChildren);
  std::vector<std::unique_ptr<SpawnedProcess>> ps;
  std::vector<std::unique_ptr<StreamPump>> pumps;
  for (int i = 0; i < kChildren; ++i) {
    // It asks, prints the answer it read in hex, and waits for the end of its input.
    auto p = Spawn({.Program = "sh",
                    .Args = {"-c", "printf 'a\\033[6nb\\n'; head -c 6 | od -An -tx1; cat >/dev/null"},
                    .Cwd = "/",
                    .OpenStdin = true});
    ASSERT_OK(p);
    RespondToTerminalQueries(**p);
    pumps.push_back(std::make_unique<StreamPump>(
        std::vector<base::Reader*>{(*p)->Stdout.get()},
        [&, i](size_t, std::string_view data) {
          {
            std::lock_guard g(mu);
            out[i].append(data);
          }
          changed.notify_all();
        },
        [] {}));
    ps.push_back(std::move(*p));
  }
  {
    std::unique_lock g(mu);
    EXPECT_TRUE(changed.wait_for(g, testsupport::kWaitBound, [&] {
      return std::all_of(out.begin(), out.end(), [](const std::string& o) { return o.ends_with("52\n"); });
    }));
  }
  EXPECT_LT(threads(), before + kChildren) << "threads before: " << before;
  for (int i = 0; i < kChildren; ++i) {
    EXPECT_OK(ps[i]->CloseStdin());
    EXPECT_OK(ps[i]->Wait(base::Context::Background()));
    pumps[i]->Stop();
    EXPECT_OK(ps[i]->CloseStreams());
    std::lock_guard g(mu);
    EXPECT_EQ(out[i], "ab\n 1b 5b 31 3b 31 52\n");
  }
}

}  // namespace
}  // namespace adk::sandbox::pty
