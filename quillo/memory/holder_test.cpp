#include "quillo/memory/holder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fs.h"
#include "base/strings.h"
#include "quillo/memory/store_testing.h"

namespace quillo::memory::holder_test {
namespace {

// withField is holder with its index-th field (pid, start, pid namespace, boot, machine) replaced.
std::string withField(const std::string& holder, size_t index, const std::string& value) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t colon = holder.find(':', from);
    parts.push_back(holder.substr(from, colon - from));
    from = colon + 1;
  }
  parts.push_back(holder.substr(from));
  parts.at(index) = value;
  return base::Join(parts, ":");
}

TEST(ClaimHolder, ThisProcessNamesItselfWithItsStartBootAndMachine) {
  const std::string& self = SelfHolder();
  ASSERT_FALSE(self.empty());
  EXPECT_TRUE(self.starts_with(std::to_string(::getpid()) + ":")) << self;
  EXPECT_EQ(HolderPid(self), ::getpid());
  EXPECT_EQ(HolderOf(::getpid()), self);
  EXPECT_EQ(CheckHolder(self), HolderState::Alive);
}

TEST(ClaimHolder, WhatAHolderTextSaysOfItsProcess) {
  const std::string self = SelfHolder();
  const struct {
    std::string name, holder;
    HolderState want;
  } cases[] = {
      {"this process, started at another time (its pid reused)", withField(self, 1, "1"), HolderState::Gone},
      {"a boot of this machine before this one", withField(self, 3, "00000000-0000-0000-0000-000000000000"),
       HolderState::Gone},
      {"another machine", withField(self, 4, "another-machine"), HolderState::Unknown},
      {"another pid namespace", withField(self, 2, "1"), HolderState::Unknown},
      {"empty", "", HolderState::Unknown},
      {"no holder text", "p1-worker", HolderState::Unknown},
      {"pid 0", withField(self, 0, "0"), HolderState::Unknown},
      {"a start that is no number", withField(self, 1, "soon"), HolderState::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckHolder(c.holder), c.want) << c.name << ": " << c.holder;
}

TEST(ClaimHolder, AnotherProcessIsAliveUntilItIsKilledAndAZombieCountsAsGone) {
  testing::HeldChild child;
  const std::string holder = child.Holder();
  EXPECT_EQ(HolderPid(holder), child.Pid());
  EXPECT_EQ(CheckHolder(holder), HolderState::Alive);
  // Killed and not reaped yet: its pid is still taken, by a process that has ended.
  child.Kill();
  const pid_t pid = child.Pid();
  EXPECT_EQ(HolderOf(pid), std::nullopt);
  EXPECT_EQ(CheckHolder(holder), HolderState::Gone);
  child.End();
  EXPECT_EQ(CheckHolder(holder), HolderState::Gone);
  EXPECT_EQ(HolderOf(pid), std::nullopt);
}

// lockName is the file a lock holder text names.
std::string lockName(const std::string& holder) { return holder.substr(holder.rfind(':') + 1); }

TEST(ClaimLockHolder, AHolderIsAliveWhileItsProcessHoldsTheLockAndGoneTheMomentItEnds) {
  testsupport::TempDir dir("holder-");
  const std::string locks = dir.Join("holders");
  auto mine = HolderLock::Take(locks);
  ASSERT_OK(mine);
  EXPECT_TRUE((*mine)->Holder().starts_with("lock:" + std::to_string(::getpid()) + ":")) << (*mine)->Holder();
  EXPECT_EQ(HolderPid((*mine)->Holder()), ::getpid());
  EXPECT_EQ(CheckHolder((*mine)->Holder(), locks), HolderState::Alive);

  testing::HeldChild child(locks);
  const std::string holder = child.Holder();
  const std::string file = base::fs::Join({locks, lockName(holder)});
  EXPECT_EQ(CheckHolder(holder, locks), HolderState::Alive);
  EXPECT_TRUE(base::fs::Exists(file));
  // Killed and not reaped yet: the lock went with the process; the check removes the free file.
  child.Kill();
  EXPECT_EQ(CheckHolder(holder, locks), HolderState::Gone);
  EXPECT_FALSE(base::fs::Exists(file));
  EXPECT_EQ(CheckHolder(holder, locks), HolderState::Gone);
  // The pid means nothing: the same file named with a live process's pid (a pid reused, or the
  // holder seen from another pid namespace) is as gone.
  EXPECT_EQ(CheckHolder("lock:" + std::to_string(::getpid()) + ":" + lockName(holder), locks), HolderState::Gone);
  EXPECT_EQ(CheckHolder((*mine)->Holder(), locks), HolderState::Alive);

  // A holder that stops cleanly removes its file.
  const std::string own = base::fs::Join({locks, lockName((*mine)->Holder())});
  const std::string text = (*mine)->Holder();
  mine->reset();
  EXPECT_FALSE(base::fs::Exists(own));
  EXPECT_EQ(CheckHolder(text, locks), HolderState::Gone);
}

TEST(ClaimLockHolder, TextsThatNameNoHolderFileAreNotJudged) {
  testsupport::TempDir dir("holder-");
  const std::string locks = dir.Join("holders");
  auto mine = HolderLock::Take(locks);
  ASSERT_OK(mine);
  const std::string name = lockName((*mine)->Holder());
  ASSERT_OK(base::fs::WriteFile(dir.Join("secret"), "x", 0600));
  const struct {
    std::string name, holder, dir;
  } cases[] = {
      {"no folder to look in", (*mine)->Holder(), ""},
      {"pid 0", "lock:0:" + name, locks},
      {"no pid", "lock::" + name, locks},
      {"a name too short", "lock:1:" + name.substr(1), locks},
      {"upper-case digits", "lock:1:" + base::ToUpper(name), locks},
      {"a path out of the folder", "lock:1:../secret", locks},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckHolder(c.holder, c.dir), HolderState::Unknown) << c.name;
  EXPECT_TRUE(base::fs::Exists(dir.Join("secret")));
}

TEST(ClaimLockHolder, TakingALockClearsTheFilesOfEndedHoldersOnly) {
  testsupport::TempDir dir("holder-");
  const std::string locks = dir.Join("holders");
  testing::HeldChild live(locks);
  const std::string ended = lockName(testing::EndedHolder(locks));
  // A file that has not taken its name yet: its maker may be between making and locking it.
  const std::string making = ".new-" + std::string(32, 'a');
  ASSERT_OK(base::fs::WriteFile(base::fs::Join({locks, making}), "", 0600));
  ASSERT_OK(base::fs::WriteFile(base::fs::Join({locks, "notes.txt"}), "", 0600));
  auto mine = HolderLock::Take(locks);
  ASSERT_OK(mine);
  auto entries = base::fs::ReadDir(locks);
  ASSERT_OK(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::vector<std::string> want = {making, lockName(live.Holder()), lockName((*mine)->Holder()), "notes.txt"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want) << "ended: " << ended;
  struct stat st;
  ASSERT_EQ(::stat(locks.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace quillo::memory::holder_test
