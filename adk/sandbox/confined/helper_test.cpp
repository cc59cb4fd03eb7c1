#include "adk/sandbox/confined/helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "adk/sandbox/policy/policy.h"
#include "adk/sandbox/pty/process_testing.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/kept_descriptors.h"
#include "testsupport/full_pool.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace adk::sandbox::confined {
namespace {

const base::Context bg = base::Context::Background();

std::string program() {
  auto p = base::fs::ProgramBeside(ProgramName);
  EXPECT_OK(p);
  return p.value_or("");
}

// direct starts the helper as a plain child of this process: its messages without a sandbox.
Start direct() {
  return [](const base::Context&, int childEnd) {
    return pty::Spawn({.Program = program(), .Args = {"3"}, .Cwd = "/", .ExtraFiles = {childEnd}});
  };
}

std::string realOf(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string("?");
}

template <class T>
base::Error errOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

int errnoOf(const base::Error& err) {
  const auto* e = base::As<base::ErrnoError>(err);
  return e ? e->Code() : 0;
}

std::string readAll(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  return out;
}

TEST(ConfinedHelper, OpensMakesRenamesAndStatsAsAsked) {
  testsupport::TempDir tmp;
  ASSERT_OK(base::fs::WriteFile(tmp.Join("a.txt"), "hello"));
  ASSERT_EQ(::symlink(tmp.Join("a.txt").c_str(), tmp.Join("link").c_str()), 0);
  Helper h({.StartHelper = direct()});

  auto read = h.Open(bg, tmp.Join("a.txt"), O_RDONLY);
  ASSERT_OK(read);
  EXPECT_EQ(readAll(read->File.get()), "hello");
  EXPECT_TRUE(read->Of.IsRegular());
  EXPECT_EQ(read->Of.Size, 5);
  // The folder handed back is the one the file lies in.
  struct stat folder {}, dir {};
  ASSERT_EQ(::fstat(read->Folder.get(), &folder), 0);
  ASSERT_EQ(::stat(tmp.path().c_str(), &dir), 0);
  EXPECT_EQ(folder.st_ino, dir.st_ino);

  ASSERT_OK(h.Mkdir(bg, tmp.Join("x/y/z"), 0755, true));
  ASSERT_OK(h.Mkdir(bg, tmp.Join("x/y/z"), 0755, true)) << "an existing folder is no failure with parents";
  auto made = h.Open(bg, tmp.Join("x/y/z/new.txt"), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_OK(made);
  ASSERT_OK(base::WriteFull(made->File.get(), "written", "new.txt"));
  ASSERT_OK(h.Rename(bg, tmp.Join("x/y/z/new.txt"), tmp.Join("moved.txt")));
  EXPECT_EQ(base::fs::ReadFile(tmp.Join("moved.txt")).value_or(""), "written");

  auto st = h.Stat(bg, tmp.Join("link"));
  ASSERT_OK(st);
  EXPECT_TRUE(st->IsRegular());
  auto lst = h.Stat(bg, tmp.Join("link"), false);
  ASSERT_OK(lst);
  EXPECT_TRUE(lst->IsLink());
  auto real = h.Resolve(bg, tmp.Join("link"));
  ASSERT_OK(real);
  EXPECT_EQ(*real, realOf(tmp.Join("a.txt")));
  auto missing = h.Resolve(bg, tmp.Join("x/gone/deeper"));
  ASSERT_OK(missing);
  EXPECT_EQ(*missing, realOf(tmp.Join("x")) + "/gone/deeper");

  ASSERT_OK(h.Unlink(bg, tmp.Join("moved.txt")));
  ASSERT_OK(h.Unlink(bg, tmp.Join("x/y/z"), true));
  EXPECT_FALSE(base::fs::Exists(tmp.Join("moved.txt")));
  EXPECT_FALSE(base::fs::Exists(tmp.Join("x/y/z")));
}

// What the helper could not do is the kernel's answer, as a path error with its errno.
TEST(ConfinedHelper, RefusalsAreTheKernelsAnswer) {
  testsupport::TempDir tmp;
  ASSERT_OK(base::fs::WriteFile(tmp.Join("f"), "x"));
  Helper h({.StartHelper = direct()});
  struct tc {
    std::string name;
    base::Error err;
    int want;
  };
  const std::vector<tc> cases = {
      {"a missing file", errOf(h.Open(bg, tmp.Join("none"), O_RDONLY)), ENOENT},
      {"a file made twice", errOf(h.Open(bg, tmp.Join("f"), O_WRONLY | O_CREAT | O_EXCL, 0600)),
       EEXIST},
      {"a folder below a file", h.Mkdir(bg, tmp.Join("f/sub"), 0755, true), ENOTDIR},
      {"a rename without a replace", h.Rename(bg, tmp.Join("f"), tmp.Join("f"), RENAME_NOREPLACE), EEXIST},
      {"a relative path", errOf(h.Stat(bg, "relative")), ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.err);
    EXPECT_EQ(errnoOf(c.err), c.want) << c.err.Text();
  }
  auto err = h.Open(bg, tmp.Join("none"), O_RDONLY).error();
  EXPECT_EQ(err.Text(), "open " + tmp.Join("none") + ": no such file or directory");
}

TEST(ConfinedHelper, AHelperThatEndedIsStartedAgainByTheNextRequest) {
  testsupport::TempDir tmp;
  Helper h({.StartHelper = direct()});
  ASSERT_OK(h.Stat(bg, tmp.path()));
  const int first = h.PID();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_OK(h.Stat(bg, tmp.path()));
  EXPECT_NE(h.PID(), first);
  ASSERT_OK(h.Close());
  EXPECT_EQ(h.PID(), 0);
  ASSERT_OK(h.Stat(bg, tmp.path())) << "closed, the next request starts it again";
}

// A helper stands idle between runs, for minutes: what it holds open while its process stands
// (its socket, its process's streams and descriptor) is counted as kept, as much as it opened, and
// no longer once it ended. (Counted after a first start and close: the first start of the process
// also makes the process loop's own descriptors, which stay.)
TEST(ConfinedHelper, WhatAStandingHelperHoldsIsCountedAsKeptUntilItEnds) {
  testsupport::TempDir tmp;
  Helper h({.StartHelper = direct()});
  const int64_t kept = base::KeptDescriptors();
  ASSERT_OK(h.Stat(bg, tmp.path()));
  const int64_t held = base::KeptDescriptors() - kept;
  EXPECT_GE(held, 3);
  ASSERT_OK(h.Close());
  EXPECT_EQ(base::KeptDescriptors(), kept);
  const auto open = pty::testing::OpenDescriptors();
  ASSERT_OK(h.Stat(bg, tmp.path()));
  ASSERT_OK(h.Stat(bg, tmp.path()));
  EXPECT_EQ(base::KeptDescriptors() - kept, held);
  EXPECT_EQ(pty::testing::OpenedSince(open), held);
  ASSERT_OK(h.Close());
  EXPECT_EQ(base::KeptDescriptors(), kept);
}

// A background start begins the helper off the caller's path: the call returns while the start is
// under way (the start waits on the test's gate), a second call meanwhile starts nothing more, and
// the first request is answered by the process it made. Close waits for a start under way and
// ends what it made.
TEST(ConfinedHelper, ABackgroundStartMakesTheProcessTheFirstRequestFinds) {
  testsupport::TempDir tmp;
  struct gated {
    std::promise<void> began, open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> starts = 0, pid = 0;
    Start start() {
      return [this](const base::Context& ctx, int childEnd) {
        if (++starts == 1) began.set_value();
        opened.wait();
        auto proc = direct()(ctx, childEnd);
        if (proc) pid = (*proc)->PID;
        return proc;
      };
    }
  };
  gated first;
  Helper h({.StartHelper = first.start()});
  h.StartInBackground();
  ASSERT_EQ(first.began.get_future().wait_for(testsupport::kWaitBound), std::future_status::ready);
  h.StartInBackground();
  first.open.set_value();
  ASSERT_OK(h.Stat(bg, tmp.path()));
  EXPECT_EQ(first.starts, 1);
  EXPECT_EQ(h.PID(), first.pid);

  gated second;
  Helper closing({.StartHelper = second.start()});
  closing.StartInBackground();
  ASSERT_EQ(second.began.get_future().wait_for(testsupport::kWaitBound), std::future_status::ready);
  std::jthread closer([&closing] { EXPECT_OK(closing.Close()); });
  second.open.set_value();
  closer.join();
  EXPECT_EQ(closing.PID(), 0);
  ASSERT_GT(second.pid, 0);
  EXPECT_NE(::kill(second.pid, 0), 0) << "what the start under way made was ended with Close";
}

// On a full pool a background start begins nothing and holds nothing: it does not wait for a
// thread behind the pool's tasks (a Close meanwhile returns at once), and the first request starts
// the process.
TEST(ConfinedHelper, ABackgroundStartOnAFullPoolLeavesTheStartToTheFirstRequest) {
  testsupport::TempDir tmp;
  std::atomic<int> starts = 0;
  Helper h({.StartHelper = [&](const base::Context& ctx, int childEnd) {
    ++starts;
    return direct()(ctx, childEnd);
  }});
  std::future<void> closed;
  {
    testsupport::FullTaskPool full;
    h.StartInBackground();
    closed = std::async(std::launch::async, [&h] { EXPECT_OK(h.Close()); });
    ASSERT_EQ(closed.wait_for(testsupport::kWaitBound), std::future_status::ready)
        << "Close waited for a start queued behind the pool's tasks";
    EXPECT_EQ(starts, 0);
    ASSERT_OK(h.Stat(bg, tmp.path()));
    EXPECT_EQ(starts, 1);
    EXPECT_GT(h.PID(), 0);
  }
}

TEST(ConfinedHelper, AHelperThatCannotStartSaysWhyOnEveryRequest) {
  int starts = 0;
  Helper h({.StartHelper = [&starts](const base::Context&, int) -> base::Result<std::unique_ptr<pty::SpawnedProcess>> {
    ++starts;
    return std::unexpected(base::New("sandbox runtime unavailable: no bwrap"));
  }});
  for (int i = 0; i < 2; ++i) {
    auto got = h.Stat(bg, "/");
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrNotStarted));
    EXPECT_EQ(got.error().Text(), "sandbox runtime unavailable: no bwrap");
  }
  EXPECT_EQ(starts, 2);
}

// A helper that never answers is ended once its bound passes.
TEST(ConfinedHelper, AHelperThatDoesNotAnswerIsEnded) {
  Helper h({.StartHelper =
                [](const base::Context&, int childEnd) {
                  // sleep holds the pair's end and answers nothing.
                  return pty::Spawn({.Program = "sleep", .Args = {"60"}, .Cwd = "/", .ExtraFiles = {childEnd}});
                },
            .ExchangeLimit = std::chrono::milliseconds(200)});
  auto got = h.Stat(bg, "/");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "the confined file helper did not answer within 200ms");
  EXPECT_EQ(h.PID(), 0);
}

// In the session's sandbox the helper is refused what a confined command is refused: a folder the
// policy holds while it is missing (a start-up folder of a home that is the workspace), a
// read-only part, a hidden store; and it writes where the sandbox writes.
class ConfinedHelperInASandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
    home = tmp.Join("home");
    ASSERT_OK(base::fs::MkdirAll(home + "/.config"));
    ASSERT_OK(base::fs::MkdirAll(home + "/.aws"));
    ASSERT_OK(base::fs::WriteFile(home + "/.aws/credentials", "aws-key"));
    ASSERT_OK(base::fs::WriteFile(home + "/.profile", "# profile\n"));
    ASSERT_OK(base::fs::MkdirAll(tmp.Join("confined")));
    auto made = policy::Build({.WritableRoots = {home}, .ConfinedDir = tmp.Join("confined")},
                              policy::GatherFacts({.Home = home}));
    ASSERT_OK(made);
    made_ = std::move(*made);
  }

  const manager::testing::BwrapSupport& support = manager::testing::ProbeBwrap();
  testsupport::TempDir tmp;
  std::string home;
  policy::Policy made_;
};

TEST_F(ConfinedHelperInASandbox, IsRefusedWhatAConfinedCommandIsRefused) {
  Helper h({.StartHelper = SandboxStart(made_.Whole(), home)});
  struct tc {
    std::string name;
    base::Error err;
    int want;
  };
  const std::vector<tc> cases = {
      {"a missing start-up folder", h.Mkdir(bg, home + "/.cargo", 0755, true), 0},
      {"a file in it", errOf(h.Open(bg, home + "/.cargo/config.toml", O_WRONLY | O_CREAT, 0644)), EROFS},
      {"a folder below a missing held one", h.Mkdir(bg, home + "/.rustup/toolchains/x", 0755, true), EROFS},
      {"a folder in a dot-folder there at the start", h.Mkdir(bg, home + "/.config/git", 0755, true), EROFS},
      {"a start-up file", errOf(h.Open(bg, home + "/.profile", O_WRONLY | O_APPEND)), EROFS},
      {"a hidden store", errOf(h.Open(bg, home + "/.aws/credentials", O_RDONLY)), EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errnoOf(c.err), c.want) << c.err.Text();
  }
  auto written = h.Open(bg, home + "/notes.md", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_OK(written);
  ASSERT_OK(base::WriteFull(written->File.get(), "notes", "notes.md"));
  EXPECT_EQ(base::fs::ReadFile(home + "/notes.md").value_or(""), "notes");
  EXPECT_EQ(base::fs::ReadFile(home + "/.profile").value_or(""), "# profile\n");
  ASSERT_GT(h.PID(), 0);
  ASSERT_OK(h.Close());
  // What the sandbox held while it was missing is gone with it.
  EXPECT_FALSE(base::fs::Exists(home + "/.config/git"));
  EXPECT_FALSE(base::fs::Exists(home + "/.bashrc"));
}

}  // namespace
}  // namespace adk::sandbox::confined
