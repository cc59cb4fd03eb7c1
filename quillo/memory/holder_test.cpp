#include "quillo/memory/holder.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace quillo::memory::holder_test
