#include "velocli/parentverify/parentverify.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>

#include "base/fs.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"
#include "velocli/testing/caller_chain.h"

namespace velocli::parentverify {
namespace {

using internal::Processes;
using internal::Signer;

constexpr uint32_t kSelf = 100;
const std::string kRefused = "错误：不支持非Orvane应用调用本程序。";

constexpr uint32_t kUser = 1000;

// A process table: each process's parent (0: none), executable ("": unreadable), owner and
// whether it leads its session.
struct proc {
  uint32_t parent;
  std::string path;
  uint32_t owner = kUser;
  bool leader = false;
};

std::optional<std::string> verify(const std::map<uint32_t, proc>& table) {
  auto find = [&](uint32_t pid) -> const proc* {
    auto it = table.find(pid);
    return it == table.end() ? nullptr : &it->second;
  };
  const Processes procs{
      .parent_of = [&](uint32_t pid) -> std::optional<uint32_t> {
        const proc* p = find(pid);
        if (!p || p->parent == 0) return std::nullopt;
        return p->parent;
      },
      .path_of = [&](uint32_t pid) -> std::optional<std::string> {
        const proc* p = find(pid);
        if (!p || p->path.empty()) return std::nullopt;
        return p->path;
      },
      .owner_of = [&](uint32_t pid) -> std::optional<uint32_t> {
        const proc* p = find(pid);
        if (!p) return std::nullopt;
        return p->owner;
      },
      .leads_session = [&](uint32_t pid) { return find(pid) && find(pid)->leader; },
      .user = kUser,
  };
  // The maker's programs are those under /opt/maker/.
  const Signer signer{.is_signed = [](const std::string& p) { return p.starts_with("/opt/maker/"); },
                      .is_shell = is_system_shell};
  return internal::Verify(kSelf, procs, signer);
}

TEST(CallerRule, ChainsFromTheTopDown) {
  struct chainCase {
    std::string name;
    std::map<uint32_t, proc> table;
    std::optional<std::string> refusal;
  };
  const chainCase cases[] = {
      {"signed app, signed helper, bash",
       {{kSelf, {40, "/x/velocli"}},
        {40, {30, "/usr/bin/bash"}},
        {30, {20, "/opt/maker/helper"}},
        {20, {1, "/opt/maker/Velo Quillo"}},
        {1, {0, "/sbin/launchd"}}},
       std::nullopt},
      {"the app in capitals as the parent",
       {{kSelf, {20, "/x"}}, {20, {1, "/opt/maker/VELOPARLEY"}}, {1, {0, "/sbin/init"}}},
       std::nullopt},
      {"veloparleyv7",
       {{kSelf, {20, "/x"}}, {20, {1, "/opt/maker/veloparleyV7"}}, {1, {0, "/sbin/init"}}},
       std::nullopt},
      {"unsigned app",
       {{kSelf, {20, "/x"}}, {20, {1, "/usr/local/veloparley"}}, {1, {0, "/sbin/init"}}},
       kRefused + "\n"},
      {"signed but not the app",
       {{kSelf, {20, "/x"}}, {20, {1, "/opt/maker/other"}}, {1, {0, "/sbin/init"}}},
       kRefused + "\n"},
      {"non-ASCII case is not folded",
       {{kSelf, {20, "/x"}}, {20, {1, "/opt/maker/VELO QUİLLO"}}, {1, {0, "/i"}}},
       kRefused + "\n"},
      {"an unsigned middle program",
       {{kSelf, {30, "/x"}},
        {30, {20, "/usr/bin/zsh"}},
        {20, {1, "/opt/maker/veloparley"}},
        {1, {0, "/sbin/init"}}},
       kRefused + "中间层 zsh (PID=30) path=\"/usr/bin/zsh\" 既非Orvane签名也非 bash\n"},
      {"a bash that is not the system's",
       {{kSelf, {30, "/x"}},
        {30, {20, "/tmp/bash"}},
        {20, {1, "/opt/maker/veloparley"}},
        {1, {0, "/sbin/init"}}},
       kRefused + "中间层 bash (PID=30) path=\"/tmp/bash\" 既非Orvane签名也非 bash\n"},
      {"the nearest failing entry from the top decides",
       {{kSelf, {40, "/x"}},
        {40, {30, "/usr/bin/fish"}},
        {30, {20, "/usr/bin/zsh"}},
        {20, {1, "/opt/maker/veloparley"}},
        {1, {0, "/sbin/init"}}},
       kRefused + "中间层 zsh (PID=30) path=\"/usr/bin/zsh\" 既非Orvane签名也非 bash\n"},
      {"a top named launchd in any case",
       {{kSelf, {20, "/x"}}, {20, {7, "/opt/maker/veloparley"}}, {7, {0, "/sbin/LaunchD"}}},
       std::nullopt},
      {"a top that is not the launcher",
       {{kSelf, {20, "/x"}}, {20, {7, "/opt/maker/veloparley"}}, {7, {0, "/sbin/init"}}},
       kRefused + "链顶应为 launchd，实际为 init (PID=7) path=\"/sbin/init\"\n"},
      {"a top without a name",
       {{kSelf, {20, "/x"}}, {20, {7, "/opt/maker/veloparley"}}, {7, {0, "/"}}},
       kRefused + "链顶应为 launchd，实际为 unknown (PID=7) path=\"/\"\n"},
      {"the top is checked before the app",
       {{kSelf, {20, "/x"}}, {20, {7, "/tmp/zsh"}}, {7, {0, "/sbin/init"}}},
       kRefused + "链顶应为 launchd，实际为 init (PID=7) path=\"/sbin/init\"\n"},
      {"only the launcher",
       {{kSelf, {1, "/x"}}, {1, {0, "/sbin/launchd"}}},
       kRefused + "祖先链过短，缺少Quillo层\n"},
      {"no parent", {{kSelf, {0, "/x"}}}, kRefused + "无法获取父进程 PID\n"},
      {"a loop",
       {{kSelf, {20, "/x"}}, {20, {30, "/opt/maker/veloparley"}}, {30, {20, "/opt/maker/a"}}},
       kRefused + "进程链存在循环引用\n"},
      {"its own ancestor",
       {{kSelf, {20, "/x"}}, {20, {20, "/opt/maker/veloparley"}}},
       kRefused + "进程链存在循环引用\n"},
      {"a path that cannot be read",
       {{kSelf, {30, "/x"}}, {30, {20, "/usr/bin/bash"}}, {20, {1, ""}}, {1, {0, "/sbin/init"}}},
       kRefused + "无法获取进程(PID=20)路径\n"},
      // Where the user's session begins on a Linux desktop.
      {"process 1 passes without its path",
       {{kSelf, {20, "/x"}}, {20, {1, "/opt/maker/veloparley"}}, {1, {0, "", 0}}},
       std::nullopt},
      {"the user's service manager, its parent's path unreadable",
       {{kSelf, {20, "/x"}},
        {20, {10, "/opt/maker/Velo Quillo"}},
        {10, {1, "/usr/lib/systemd/systemd", kUser, true}},
        {1, {0, "", 0}}},
       std::nullopt},
      {"the assistant as a service of the service manager",
       {{kSelf, {30, "/x"}},
        {30, {20, "/usr/bin/bash", kUser, true}},
        {20, {10, "/opt/maker/Velo Quillo", kUser, true}},
        {10, {1, "/usr/lib/systemd/systemd", kUser, true}}},
       std::nullopt},
      {"another user's process above the assistant, never read",
       {{kSelf, {20, "/x"}}, {20, {10, "/opt/maker/veloparley"}}, {10, {1, "", 0}}, {1, {0, "", 0}}},
       std::nullopt},
      {"a process that changed its credentials counts as another user's",
       {{kSelf, {30, "/x"}},
        {30, {20, "/usr/bin/bash", kUser, true}},
        {20, {10, "", 0}},
        {10, {1, "", 0}}},
       kRefused + "\n"},
      {"a plain shell under the service manager",
       {{kSelf, {30, "/x"}},
        {30, {20, "/usr/bin/bash", kUser, true}},
        {20, {10, "/usr/libexec/terminal-server", kUser, true}},
        {10, {1, "/usr/lib/systemd/systemd", kUser, true}}},
       kRefused + "\n"},
      {"a shell between the launcher and the assistant",
       {{kSelf, {30, "/x"}},
        {30, {20, "/opt/maker/veloparley"}},
        {20, {10, "/usr/bin/bash"}},
        {10, {1, "/usr/lib/systemd/systemd", kUser, true}}},
       kRefused + "\n"},
      {"an untrusted middle program under the service manager",
       {{kSelf, {30, "/x"}},
        {30, {20, "/usr/bin/dash"}},
        {20, {10, "/opt/maker/veloparley"}},
        {10, {1, "/usr/lib/systemd/systemd", kUser, true}}},
       kRefused + "中间层 dash (PID=30) path=\"/usr/bin/dash\" 既非Orvane签名也非 bash\n"},
      {"started by the service manager itself",
       {{kSelf, {10, "/x"}}, {10, {1, "/usr/lib/systemd/systemd", kUser, true}}},
       kRefused + "祖先链过短，缺少Quillo层\n"},
      {"started by another user's process",
       {{kSelf, {10, "/x"}}, {10, {1, "/usr/sbin/sshd", 0}}},
       kRefused + "祖先链过短，缺少Quillo层\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(c.table), c.refusal) << c.name;
}

TEST(CallerLinuxLayer, ProcAnswersAndTheTrustedFolderSigns) {
  EXPECT_EQ(get_parent_of(static_cast<uint32_t>(::getpid())), static_cast<uint32_t>(::getppid()));
  EXPECT_EQ(get_parent_of(0), std::nullopt);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  EXPECT_EQ(proc_pidpath(static_cast<uint32_t>(::getpid())), std::string(self, static_cast<size_t>(n)));
  EXPECT_EQ(proc_pidpath(0), std::nullopt);
  EXPECT_EQ(owner_of(static_cast<uint32_t>(::getpid())), static_cast<uint32_t>(::geteuid()));
  EXPECT_EQ(owner_of(0), std::nullopt);
  EXPECT_EQ(leads_session(static_cast<uint32_t>(::getpid())), ::getsid(0) == ::getpid());
  EXPECT_FALSE(leads_session(0));

  auto chain = testing::CallerChain::Make();
  ASSERT_TRUE(chain.has_value()) << chain.error().Text();
  EXPECT_TRUE(is_orvane_signed(chain->App()));
  testsupport::TempDir outside{"velocli-unsigned-"};
  const std::string copy = outside.Join("Velo Quillo");
  ASSERT_FALSE(base::fs::WriteFile(copy, "x", 0755));
  EXPECT_FALSE(is_orvane_signed(copy));
  // Links are resolved: a link outside to a trusted program signs, a link inside to another does not
  // (the build's link in the trusted folder to the launcher, which lies outside it).
  ASSERT_FALSE(base::fs::Symlink(chain->App(), outside.Join("link-in")));
  EXPECT_TRUE(is_orvane_signed(outside.Join("link-in")));
  const std::string trustedLink = base::fs::Dir(chain->App()) + "/link-out";
  ASSERT_TRUE(base::fs::Exists(trustedLink)) << trustedLink << " leads to no program";
  EXPECT_FALSE(is_orvane_signed(testing::LauncherProgram())) << "the link leads out of the trusted folder";
  EXPECT_FALSE(is_orvane_signed(trustedLink));
  EXPECT_FALSE(is_orvane_signed(std::string(TrustedDir()) + "-sibling/x")) << "inside, not beside";
  EXPECT_FALSE(is_orvane_signed(base::fs::Dir(chain->App()) + "/missing"));
  EXPECT_TRUE(is_system_shell("/bin/bash"));
  EXPECT_TRUE(is_system_shell("/usr/bin/bash"));
  EXPECT_FALSE(is_system_shell("/usr/local/bin/bash"));
}

// runChecked runs the caller check's test program under a chain, with program (a shell, say) in
// between when given.
testsupport::ChildResult runChecked(const testing::CallerChain& chain, std::vector<std::string> middle = {}) {
  const std::string check = testsupport::BinaryPath("velocli_callercheck");
  std::string program = check;
  if (!middle.empty()) {
    program = middle[0];
    middle.erase(middle.begin());
    middle.push_back(check);
  }
  testsupport::ChildProcess child(chain.Program(), chain.Args(program, middle), {});
  EXPECT_TRUE(child.Started());
  return child.Wait();
}

TEST(CallerCheckProgram, AcceptedUnderTheChainAndRefusedWithAnUnsignedLauncher) {
  auto chain = testing::CallerChain::Make();
  ASSERT_TRUE(chain.has_value()) << chain.error().Text();
  auto accepted = runChecked(*chain);
  EXPECT_EQ(accepted.exitCode, 0) << accepted.err;
  EXPECT_EQ(accepted.out, "accepted\n");
  EXPECT_EQ(accepted.err, "");

  // The system's bash in between passes; another shell does not. "; exit" keeps the shell from
  // replacing itself with the program.
  auto viaBash = runChecked(*chain, {"/bin/bash", "-c", "\"$0\"; exit $?"});
  EXPECT_EQ(viaBash.out, "accepted\n") << viaBash.err;
  auto viaSh = runChecked(*chain, {"/bin/sh", "-c", "\"$0\"; exit $?"});
  EXPECT_EQ(viaSh.exitCode, 1);
  EXPECT_EQ(viaSh.out, "");
  char shPath[PATH_MAX];
  const std::string sh = ::realpath("/bin/sh", shPath) ? shPath : "/bin/sh";
  EXPECT_TRUE(viaSh.err.starts_with(kRefused + "中间层 ")) << viaSh.err;
  EXPECT_TRUE(viaSh.err.ends_with("path=\"" + sh + "\" 既非Orvane签名也非 bash\n")) << viaSh.err;

  auto unsignedChain = testing::CallerChain::Make({.Trusted = false});
  ASSERT_TRUE(unsignedChain.has_value()) << unsignedChain.error().Text();
  auto refused = runChecked(*unsignedChain);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, kRefused + "\n");

  auto renamed = testing::CallerChain::Make({.Name = "Velo Helper"});
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(runChecked(*renamed).err, kRefused + "\n");
}

}  // namespace
}  // namespace velocli::parentverify
