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

}  // namespace
}  // namespace quillo::core::runs
