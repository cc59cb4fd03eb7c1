#include "velocli/discovery/discovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace velocli::discovery {
namespace {

class DiscoveryTest : public ::testing::Test {
 protected:
  std::string file(const std::string& rel) {
    const std::string p = dir_.Join(rel);
    EXPECT_OK(base::fs::MkdirAll(base::fs::Dir(p), 0755));
    EXPECT_OK(base::fs::WriteFile(p, "#!/bin/sh\n", 0755));
    return p;
  }
  testsupport::TempDir dir_;
};

TEST_F(DiscoveryTest, TheVariableThenTheDefaultPathThenPATH) {
  const std::string env = file("env/suite");
  const std::string def = file("default/velooffice");
  const std::string onPath = file("bin/velocli");
  struct findCase {
    std::string name;
    internal::Sources s;
    std::optional<std::string> path;
    uint8_t infocode = 0;
  };
  const findCase cases[] = {
      {"the variable", {.velocli_path = env, .default_path = def, .path = dir_.Join("bin")}, env, 1},
      {"a variable naming nothing",
       {.velocli_path = dir_.Join("gone"), .default_path = def, .path = dir_.Join("bin")},
       def,
       3},
      {"no default installation",
       {.velocli_path = std::nullopt, .default_path = dir_.Join("gone"), .path = dir_.Join("bin")},
       onPath,
       5},
      {"a folder counts", {.velocli_path = dir_.Join("env"), .default_path = def}, dir_.Join("env"), 1},
      {"an invalid variable is passed over",
       {.velocli_path = dir_.path() + "/\xff", .default_path = def},
       def,
       3},
      {"nothing",
       {.velocli_path = std::nullopt, .default_path = dir_.Join("gone"), .path = dir_.Join("env")},
       std::nullopt},
      {"no PATH", {.default_path = dir_.Join("gone")}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = internal::Find(c.s);
    if (!c.path) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->path, *c.path) << c.name;
    EXPECT_EQ(got->infocode, c.infocode) << c.name;
  }
}

TEST_F(DiscoveryTest, PATHEntriesAreTriedInOrderAndATrailingSlashIsJoinedOnce) {
  const std::string b = file("b/velocli");
  const std::string a = file("a/velocli");
  auto got = internal::Find({.default_path = dir_.Join("gone"),
                             .path = dir_.Join("none") + ":" + dir_.Join("a") + ":" + dir_.Join("b")});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, a);
  auto slash = internal::Find({.default_path = dir_.Join("gone"), .path = dir_.Join("b") + "/"});
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->path, b);
}

TEST_F(DiscoveryTest, EmptyAndRelativePATHEntriesNameNoFolder) {
  // A velocli in the working directory (a workspace, say) and in a folder below it.
  const std::string cwd = dir_.Join("ws");
  file("ws/velocli");
  file("ws/bin/velocli");
  const std::string far = file("far/velocli");
  // The test's own working directory comes back whatever happens.
  struct inFolder {
    int was = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    explicit inFolder(const std::string& dir) { EXPECT_EQ(::chdir(dir.c_str()), 0); }
    ~inFolder() {
      EXPECT_EQ(::fchdir(was), 0);
      ::close(was);
    }
  } in(cwd);
  for (const std::string& path : {std::string(":") + dir_.Join("far"), dir_.Join("far") + ":", "bin:" + dir_.Join("far"),
                                  "./bin::" + dir_.Join("far")}) {
    auto got = internal::Find({.default_path = dir_.Join("gone"), .path = path});
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(got->path, far) << path;
  }
  EXPECT_FALSE(internal::Find({.default_path = dir_.Join("gone"), .path = "::bin:."}));
}

TEST_F(DiscoveryTest, ThePATHStepPassesOverVeloclisOwnFile) {
  ASSERT_OK(base::fs::MkdirAll(dir_.Join("self"), 0755));
  auto self = base::fs::Readlink("/proc/self/exe");
  ASSERT_OK(self);
  ASSERT_OK(base::fs::Symlink(*self, dir_.Join("self/velocli")));
  const std::string other = file("other/velocli");
  const internal::Sources s{.default_path = dir_.Join("gone"),
                            .path = dir_.Join("self") + ":" + dir_.Join("other")};
  auto got = internal::Find(s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, other) << "finding itself is finding no suite";
  EXPECT_FALSE(internal::Find({.default_path = dir_.Join("gone"), .path = dir_.Join("self")}));
}

TEST_F(DiscoveryTest, ASuiteSomeoneElseMayWriteOrOwnsIsPassedOver) {
  const std::string shared = file("shared/velocli");
  ASSERT_EQ(::chmod(shared.c_str(), 0775), 0);
  const std::string open = file("open/velocli");
  ASSERT_EQ(::chmod(open.c_str(), 0757), 0);
  const std::string foreign = file("foreign/velocli");
  // Root's files are always trusted: the foreign file is made another user's, or the test's user
  // stands for another one.
  uid_t user = ::geteuid();
  if (user == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  } else {
    user += 1;
  }
  std::string own;
  if (user == ::geteuid()) {
    own = file("own/velocli");
  } else {  // a file of root's
    ASSERT_OK(base::fs::MkdirAll(dir_.Join("own")));
    own = dir_.Join("own/velocli");
    ASSERT_OK(base::fs::Symlink("/bin/sh", own));
  }
  for (const std::string& bad : {shared, open, foreign}) {
    auto got = internal::Find({.velocli_path = bad,
                               .default_path = bad,
                               .path = base::fs::Dir(bad) + ":" + base::fs::Dir(own),
                               .user = user});
    ASSERT_TRUE(got) << bad;
    EXPECT_EQ(got->path, own) << bad;
    EXPECT_EQ(got->infocode, 5) << bad;
  }
}

TEST_F(DiscoveryTest, FindReadsTheProcessEnvironment) {
  const std::string env = file("env/suite");
  testsupport::ScopedEnvSet vars;
  vars.Set("VELOCLI_PATH", env);
  auto got = find_velocli_exe();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, env);
  EXPECT_EQ(got->infocode, 1);
  vars.Set("VELOCLI_PATH", std::nullopt);
  vars.Set("PATH", dir_.Join("env") + ":" + dir_.Join("bin"));
  const std::string onPath = file("bin/velocli");
  if (base::fs::Exists(DefaultSuitePath())) GTEST_SKIP() << "a suite is installed at " << DefaultSuitePath();
  auto fromPath = find_velocli_exe();
  ASSERT_TRUE(fromPath);
  EXPECT_EQ(fromPath->path, onPath);
  EXPECT_EQ(fromPath->infocode, 5);
}

}  // namespace
}  // namespace velocli::discovery
