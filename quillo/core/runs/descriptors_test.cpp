#include "quillo/core/runs/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "quillo/internal/errors/errors.h"

namespace quillo::core::runs {
namespace {

// What the process holds, or what its running turns may come to hold, whichever is more, leaves
// room for one more turn under the soft limit; what is not known refuses nothing.
TEST(TurnDescriptors, AStartIsRefusedOnlyWhenOneMoreTurnWouldPassTheSoftLimit) {
  const int64_t room = kDescriptorsAtRest + 10 * kDescriptorsPerTurn;  // ten turns at once
  struct Case {
    const char* name;
    DescriptorCount count;
    size_t running;
    bool refused;
  } cases[] = {
      {"idle", {.Open = 40, .Soft = 1024}, 0, false},
      {"the count not known", {.Open = -1, .Soft = 64}, 50, false},
      {"no limit", {.Open = 100000, .Soft = -1}, 50, false},
      {"the last turn that fits", {.Open = 40, .Soft = room}, 9, false},
      {"running turns still opening theirs", {.Open = 40, .Soft = room}, 10, true},
      {"held past what the turns account for",
       {.Open = room - kDescriptorsPerTurn + 1, .Soft = room},
       0,
       true},
      {"held up to one turn short", {.Open = room - kDescriptorsPerTurn, .Soft = room}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = CheckTurnDescriptors(c.count, c.running);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << err.Text();
    if (!err) continue;
    EXPECT_TRUE(base::Is(err, base::Errno(EMFILE))) << err.Text();
    // Told as the machine's descriptor limit, in the system's own words, not as the network.
    const auto data = ::quillo::internal::errors::BusinessErrorDataFor(err);
    EXPECT_EQ(data.Result, "TooManyOpenFiles");
    EXPECT_NE(data.Detail.find("too many open files"), std::string::npos) << data.Detail;
  }
}

// What idle sessions keep (their helpers, their workers, pooled connections) is held beside what
// the running turns may still open: once the kept descriptors are most of what is open, the turns
// admitted count in full, though they have opened nothing yet. Under a limit of 1,024 with 600
// kept, 44 turns fit at once (64 + 600 + 45 x 8 = 1,024), not the 120 the limit carries when
// nothing is kept.
TEST(TurnDescriptors, WhatIdleHoldersKeepIsHeldBesideWhatTheRunningTurnsMayStillOpen) {
  constexpr int64_t kSoft = 1024;
  struct Case {
    const char* name;
    int64_t open, kept;
    size_t running;
    bool refused;
  } cases[] = {
      // The turns admitted have opened nothing yet: what is open is what is kept.
      {"kept helpers and the last turn that fits", 664, 600, 44, false},
      {"kept helpers and one turn past what fits", 664, 600, 45, true},
      {"kept helpers, no turn running", 664, 600, 0, false},
      {"kept past what one more turn leaves room for", 960, 953, 0, true},
      // The running turns opened theirs: they are not counted twice.
      {"turns that opened theirs beside kept helpers", 664 + 44 * 8, 600, 44, false},
      // More is open than the bounds account for: the open count stands.
      {"open past the kept and the running", 1020, 100, 1, true},
      {"nothing kept, the slots of the limit", 64 + 119 * 8, 0, 119, false},
      {"nothing kept, past the slots of the limit", 64, 0, 120, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error err = CheckTurnDescriptors({.Open = c.open, .Soft = kSoft, .Kept = c.kept}, c.running);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << err.Text();
    if (err) {
      EXPECT_TRUE(base::Is(err, base::Errno(EMFILE))) << err.Text();
    }
  }
  // The refusal tells what the count holds, kept and running turns together.
  EXPECT_EQ(
      CheckTurnDescriptors({.Open = 664, .Soft = kSoft, .Kept = 600}, 45).Text(),
      "start run: 1024 of the 1024 open files allowed are held, and a turn needs 8: too many open files");
}

TEST(TurnDescriptors, TheOwnCountFollowsWhatTheProcessOpensAndItsSoftLimit) {
  const DescriptorCount before = CountOwnDescriptors();
  ASSERT_GT(before.Open, 2);  // the standard streams at least
  int fds[3];
  for (int& fd : fds) ASSERT_GE(fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
  const DescriptorCount after = CountOwnDescriptors();
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(after.Open, before.Open + 3);
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(after.Soft, lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<int64_t>(lim.rlim_cur));
}

// A process whose every descriptor allowed is open cannot list them: it is counted as holding all
// it may, and a turn is refused as too many open files, not let in as though nothing were known.
TEST(TurnDescriptors, AProcessWithNoDescriptorLeftCountsAsHoldingAllItMay) {
  struct rlimit own {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const DescriptorCount before = CountOwnDescriptors();
  ASSERT_GT(before.Open, 2);
  struct rlimit full = own;
  full.rlim_cur = static_cast<rlim_t>(before.Open);  // what is open now: no new one
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
  const DescriptorCount count = CountOwnDescriptors();
  const int restored = ::setrlimit(RLIMIT_NOFILE, &own);
  ASSERT_EQ(restored, 0);
  EXPECT_EQ(count.Soft, before.Open);
  EXPECT_EQ(count.Open, before.Open);
  const base::Error err = CheckTurnDescriptors(count, 0);
  EXPECT_TRUE(base::Is(err, base::Errno(EMFILE))) << err.Text();
}

}  // namespace
}  // namespace quillo::core::runs
