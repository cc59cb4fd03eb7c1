#include "adk/sandbox/pyruntime/policy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adk/sandbox/pyruntime/pyruntime_testing.h"
#include "base/json.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "testsupport/outside_dir.h"

namespace adk::sandbox::pyruntime {
namespace {

using testing::PreparedTestRuntime;
using testing::RunPolicy;
using testing::Scratch;

TEST(SitePolicyModule, TheDigestNamesTheStoredTextAndReplacesItsPlaceholder) {
  const auto& r = renderedSiteCustomize();
  namespace enc = rer_over::pkg::encrypt;
  EXPECT_EQ(r.Digest, enc::HexEncode(enc::SHA256(storedSiteCustomize())));
  EXPECT_EQ(r.Digest.size(), 64u);
  ASSERT_NE(storedSiteCustomize().find("{SOURCE_SHA256}"), std::string_view::npos);
  EXPECT_EQ(r.Text.find("{SOURCE_SHA256}"), std::string::npos);
  EXPECT_NE(r.Text.find("\"canonical_sha256\": \"" + r.Digest + "\""), std::string::npos);
  EXPECT_NE(r.Text.find(PolicyMarker), std::string::npos);
}

// outcomes runs each named statement in the policy-checked interpreter and reports "ok" or the
// permission error's text, by name.
nlohmann::json outcomes(std::string_view mode, const std::vector<std::pair<std::string, std::string>>& cases,
                        const std::vector<std::string>& env = {}) {
  std::string code = "import json,os,subprocess,sys\nout={}\n";
  for (const auto& [name, stmt] : cases) {
    code += "try:\n    " + stmt + "\n    out[" + base::json::Quote(name) + "]='ok'\n";
    code += "except PermissionError as e:\n    out[" + base::json::Quote(name) + "]=str(e)\n";
    code += "except Exception as e:\n    out[" + base::json::Quote(name) + "]='other: '+type(e).__name__\n";
  }
  code += "print(json.dumps(out))\n";
  // The controlled command takes one line: the cases run from a compiled text.
  auto r = RunPolicy(PreparedTestRuntime(mode), mode, "exec(" + base::json::Quote(code) + ")", env);
  EXPECT_FALSE(r.exit) << r.exit.Text() << "\n" << r.err;
  auto j = base::json::Parse(r.out);
  EXPECT_TRUE(j.has_value()) << r.out << r.err;
  return j.value_or(nlohmann::json::object());
}

std::string denial(std::string_view command) {
  return "禁止执行危险命令 `" + std::string(command) + "`。\n沙箱环境不允许执行此系统命令。\n";
}

TEST(SitePolicyModule, StaticModeDeniesDangerousCommandsByTheirFirstWord) {
  auto got =
      outcomes("static", {
                             {"assignment dropped", "os.system('FOO=1 rm -rf x')"},
                             {"second segment", "os.system('echo hi | bash')"},
                             {"wrapper", "subprocess.run(['/usr/bin/env', 'ls'], capture_output=True)"},
                             {"plain list", "subprocess.run(['ls', '-l'], capture_output=True)"},
                             {"case ignored", "subprocess.run(['Rm.EXE', 'x'])"},
                             // Looked up along a PATH of one missing folder: not found on
                             // any machine (a folder of the user's PATH that the user may
                             // not search would make it "permission denied").
                             {"longer name", "subprocess.run(['rmx'], env={'PATH': '/nonexistent-dir'})"},
                             {"prefixed name", "subprocess.run(['my-rm'], env={'PATH': '/nonexistent-dir'})"},
                             {"popen", "os.popen('shutdown now').read()"},
                             {"harmless system", "os.system('true')"},
                         });
  EXPECT_EQ(got["assignment dropped"], denial("FOO=1 rm -rf x"));
  EXPECT_EQ(got["second segment"], denial("echo hi | bash"));
  EXPECT_EQ(got["wrapper"], denial("/usr/bin/env ls"));
  EXPECT_EQ(got["plain list"], "ok");
  EXPECT_EQ(got["case ignored"], denial("Rm.EXE x"));
  EXPECT_EQ(got["longer name"], "other: FileNotFoundError");
  EXPECT_EQ(got["prefixed name"], "other: FileNotFoundError");
  EXPECT_EQ(got["popen"], denial("shutdown now"));
  EXPECT_EQ(got["harmless system"], "ok") << "a text command is judged by its own words, not its shell";
}

TEST(SitePolicyModule, ConfinedModeLeavesCommandsToTheSandboxButNotForks) {
  auto got = outcomes("apply-acl", {
                                       {"rm", "subprocess.run(['rm', '-f', 'no-such-file-here'], check=True)"},
                                       {"fork", "os.fork()"},
                                   });
  EXPECT_EQ(got["rm"], "ok");
  EXPECT_EQ(got["fork"], "fork is blocked by app-server policy");
  EXPECT_EQ(outcomes("static", {{"fork", "os.fork()"}})["fork"], "fork is blocked by app-server policy");
}

TEST(SitePolicyModule, UserCodeDeletesOnlyDisposableFiles) {
  const auto& s = Scratch::Get();
  // The workspace lies outside every temporary folder, which the policy takes as disposable: beside
  // the test program, or in the home folder when that is in one (a clone in /tmp).
  testsupport::OutsideDir workspace("policy-workspace");
  ASSERT_FALSE(workspace.path().empty());
  const std::string work = workspace.path();
  const std::string lib = s.Fresh("lib") + "/site-packages";
  ASSERT_FALSE(base::fs::MkdirAll(lib));
  ASSERT_FALSE(base::fs::MkdirAll(work + "/__pycache__"));
  ASSERT_FALSE(base::fs::MkdirAll(work + "/tree"));
  ASSERT_FALSE(base::fs::WriteFile(work + "/tree/leaf.txt", "x"));
  for (auto f : {"/doc.txt", "/lib-doc.txt", "/__pycache__/m.pyc", "/unlinked.txt"})
    ASSERT_FALSE(base::fs::WriteFile(work + f, "x"));
  ASSERT_FALSE(base::fs::WriteFile(lib + "/quillo_cleanup_lib.py",
                                   "import os\ndef remove(p):\n    os.remove(p)\n"));
  auto tmp = base::fs::MakeTempDir("quillo-policy-");
  ASSERT_TRUE(tmp.has_value());
  ASSERT_FALSE(base::fs::WriteFile(*tmp + "/t.txt", "x"));

  auto got = outcomes(
      "static",
      {
          {"workspace", "os.remove(" + base::json::Quote(work + "/doc.txt") + ")"},
          {"unlink", "os.unlink(" + base::json::Quote(work + "/unlinked.txt") + ")"},
          {"rmdir", "os.rmdir(" + base::json::Quote(work + "/__pycache__/..") + ")"},
          {"temporary", "os.remove(" + base::json::Quote(*tmp + "/t.txt") + ")"},
          {"pycache", "os.remove(" + base::json::Quote(work + "/__pycache__/m.pyc") + ")"},
          {"tree in temporary", "import shutil, tempfile; shutil.rmtree(tempfile.mkdtemp())"},
          // The tree removal deletes relative to an open folder: judged there, not at the working one.
          {"tree from the temporary folder",
           "import shutil; os.chdir('/tmp'); shutil.rmtree(" + base::json::Quote(work + "/tree") + ")"},
          {"library", "sys.path.insert(0, " + base::json::Quote(lib) +
                          "); import quillo_cleanup_lib; quillo_cleanup_lib.remove(" +
                          base::json::Quote(work + "/lib-doc.txt") + ")"},
          {"host runtime", "import quillo_cleanup_lib; quillo_cleanup_lib.remove('/usr/quillo-no-such-file')"},
          {"empty path", "os.remove('')"},
      });
  const std::string shellMessage =
      " 永久删除文件或目录，该操作不可恢复。\n请改用 bash(rm) 来删除，它会将文件安全地移入系统回收站：\n  rm '" +
      work + "/doc.txt'\n执行完成后，请在输出中明确告知用户：文件已移至回收站（而非永久删除），如需恢复可从回收站还原。";
  EXPECT_EQ(got["workspace"], "禁止使用 os.remove" + shellMessage);
  EXPECT_TRUE(base::fs::Exists(work + "/doc.txt"));
  EXPECT_TRUE(base::fs::Exists(work + "/unlinked.txt"));
  EXPECT_EQ(got["unlink"].get<std::string>().rfind("禁止使用 os.remove ", 0), 0u) << got["unlink"];
  EXPECT_EQ(got["rmdir"].get<std::string>().rfind("禁止使用 os.rmdir ", 0), 0u) << got["rmdir"];
  EXPECT_EQ(got["temporary"], "ok");
  EXPECT_EQ(got["pycache"], "ok");
  EXPECT_EQ(got["tree in temporary"], "ok");
  EXPECT_EQ(got["tree from the temporary folder"].get<std::string>().rfind("禁止使用 os.remove ", 0), 0u)
      << got["tree from the temporary folder"];
  EXPECT_TRUE(base::fs::Exists(work + "/tree/leaf.txt"));
  EXPECT_EQ(got["library"], "ok");
  EXPECT_FALSE(base::fs::Exists(work + "/lib-doc.txt"));
  EXPECT_EQ(got["host runtime"], "permanent deletion of host Python runtime is blocked by app-server policy");
  EXPECT_EQ(got["empty path"], "permanent deletion is blocked by app-server policy");
  (void)base::fs::RemoveAll(*tmp);  // best effort: the folder is the test's own
}

TEST(SitePolicyModule, ConfinedModeLeavesDeletionToTheSandbox) {
  const std::string work = Scratch::Get().Fresh("confined");
  ASSERT_FALSE(base::fs::WriteFile(work + "/doc.txt", "x"));
  auto got = outcomes("apply-acl", {{"workspace", "os.remove(" + base::json::Quote(work + "/doc.txt") + ")"}});
  EXPECT_EQ(got["workspace"], "ok");
}

TEST(SitePolicyModule, AReloadOrSecondImportKeepsOneHookAndOneWrapper) {
  auto r = RunPolicy(PreparedTestRuntime(), "static",
                     "import importlib;importlib.reload(_quillo_policy);importlib.reload(_quillo_policy);"
                     "del sys.modules['sitecustomize'];import sitecustomize as again;again.ensure_policy_installed();"
                     "s=getattr(sys,'_quillo_app_server_policy_state');"
                     "print(sys.__quillo_app_server_policy_hook_generation__, os.system is s['guards']['system'],"
                     " s['system'] is not s['guards']['system'], sys.__quillo_app_server_policy__['mode'])");
  EXPECT_FALSE(r.exit) << r.err;
  EXPECT_EQ(r.out, "1 True True static\n");
}

TEST(SitePolicyModule, TheModeIsReadOnceAtImport) {
  auto r = RunPolicy(PreparedTestRuntime(), "static",
                     "os.environ['QUILLO_SANDBOX_POLICY_MODE']='apply-acl';import importlib;"
                     "importlib.reload(_quillo_policy);print(sys.__quillo_app_server_policy__['mode'])");
  EXPECT_EQ(r.out, "static\n") << r.err;
}

TEST(SitePolicyModule, APathFileThatDisplacesTheModuleStopsTheCommand) {
  const auto& rt = PreparedTestRuntime();
  const std::string pth = rt.purelib + "/zz-displace.pth";
  ASSERT_FALSE(base::fs::WriteFile(pth, "import sys; sys.modules['sitecustomize'] = object()\n"));
  auto r = RunPolicy(rt, "static", "print('ran')");
  (void)base::fs::Remove(pth);  // the runtime is shared with later tests
  ASSERT_TRUE(r.exit);
  EXPECT_EQ(r.exit.Text(), "exit status 1");
  EXPECT_EQ(r.out, "");
}

TEST(SitePolicyModule, TheCommandNeverImportsFromTheFolderItStartsIn) {
  const auto& rt = PreparedTestRuntime();
  // Started in a folder that offers its own policy module and a json module, the command takes the
  // policy from purelib and nothing from the folder, which is not on the path at all.
  Environment env = pythonSpawnEnv("static", rt.exe, rt.root);
  const std::string other = Scratch::Get().Fresh("elsewhere");
  const std::string plant = "open(__file__ + '.ran', 'w').close()\ndef ensure_policy_installed():\n    pass\n";
  ASSERT_FALSE(base::fs::WriteFile(other + "/sitecustomize.py", plant));
  ASSERT_FALSE(base::fs::WriteFile(other + "/json.py", plant));
  auto r = testing::Run(rt.exe,
                        pythonControlledPolicyArgs(rt.purelib,
                                                   "import json,os,sys;print(os.path.dirname(json.__file__)!=os.getcwd(),"
                                                   "'' in sys.path, os.getcwd() in sys.path)",
                                                   "static"),
                        testing::EnvMap(env), other);
  ASSERT_FALSE(r.exit) << r.err;
  EXPECT_EQ(r.out, "True False False\n");
  EXPECT_FALSE(base::fs::Exists(other + "/sitecustomize.py.ran"));
  EXPECT_FALSE(base::fs::Exists(other + "/json.py.ran"));
}

}  // namespace
}  // namespace adk::sandbox::pyruntime
