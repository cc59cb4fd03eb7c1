// Whole-program test of every program's command line: asked for help it prints its usage and ends
// with status 0; a command line it refuses ends with its usage-error status. quillo-velocli-proxy
// has no options of its own: it hands --help, as every argument, to velocli through the server's
// broker (velocli_proxy_test.cpp).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"
#include "testsupport/temp_dir.h"
#include "velocli/testing/caller_chain.h"

namespace tests::e2e {
namespace {

namespace vt = velocli::testing;

struct programCase {
  std::string program;
  std::vector<std::string> help;     // the arguments that ask for help
  bool helpOnStdout = true;          // papyra-cli writes its help pages on standard error
  std::string usageStarts;           // how the usage text begins
  std::vector<std::string> refused;  // a command line the program refuses
  int refusedStatus = 2;
};

TEST(HelpE2ETest, EveryProgramAnswersHelpWithItsUsageAndRefusesABadCommandLine) {
  testsupport::TempDir home("quillo-help-e2e-");
  const programCase cases[] = {
      {"quillo", {"--help"}, true, "Usage of quillo:\n", {"--bogus"}},
      {"quillo", {"-h"}, true, "Usage of quillo:\n", {"--stdin", "extra"}},
      {"quillo-nmhost", {"-h"}, true, "Usage of ", {"-bogus"}},
      {"quillo-nmhost", {"--help"}, true, "Usage of ", {"--version=maybe"}},
      {"defaultapp-helper", {"--help"}, true, "Usage: defaultapp-helper <file-path>\n", {}, 1},
      {"defaultapp-helper", {"-h"}, true, "Usage: defaultapp-helper <file-path>\n",
       {"default-handlers", "set", "bundle"}, 1},
      {"permission-probe", {"--help"}, true, "Usage: permission-probe <status|request|verify> <permission-id>\n",
       {"status"}, 64},
      {"papyra-cli", {"--help"}, false, "papyra-cli v", {"no-such-service"}},
      {"papyra-cli", {"-h"}, false, "papyra-cli v", {"auth", "set-token"}},
      {"quillo-test-backend", {"--help"}, true, "Usage: quillo-test-backend\n", {"--port"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.help[0]);
    const std::map<std::string, std::string> env = {{"HOME", home.path()}, {"log_dir", home.Join("logs")}};
    ChildProcess help(BinaryPath(c.program), c.help, env);
    help.CloseStdin();
    const ChildResult h = help.Wait();
    EXPECT_EQ(h.exitCode, 0) << h.out << h.err;
    const std::string& usage = c.helpOnStdout ? h.out : h.err;
    EXPECT_EQ(usage.rfind(c.usageStarts, 0), 0u) << usage;
    EXPECT_EQ(c.helpOnStdout ? h.err : h.out, "");

    ChildProcess refused(BinaryPath(c.program), c.refused, env);
    refused.CloseStdin();
    const ChildResult r = refused.Wait();
    EXPECT_EQ(r.exitCode, c.refusedStatus) << r.out << r.err;
    EXPECT_NE(r.err, "");
  }
}

// velocli serves only callers started by the assistant application, so it is asked under the
// caller chain that stands for one; anywhere else it refuses before reading its command line.
TEST(HelpE2ETest, VelocliAnswersHelpUnderTheAcceptedCallerChain) {
  auto chain = vt::CallerChain::Make();
  ASSERT_TRUE(chain.has_value()) << chain.error().Text();
  testsupport::TempDir home("quillo-help-e2e-");
  const std::map<std::string, std::string> env = {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.Join("config")}};
  auto run = [&](const std::vector<std::string>& args) {
    ChildProcess child(chain->Program(), chain->Args(BinaryPath("velocli"), args), env);
    child.CloseStdin();
    return child.Wait();
  };
  for (const char* flag : {"--help", "-h"}) {
    const ChildResult h = run({flag});
    EXPECT_EQ(h.exitCode, 0) << flag << h.out << h.err;
    EXPECT_NE(h.out.find("Usage:"), std::string::npos) << flag << h.out;
  }
  EXPECT_EQ(run({"--bogus"}).exitCode, 2);

  ChildProcess outside(BinaryPath("velocli"), {"--help"}, env);
  outside.CloseStdin();
  const ChildResult refused = outside.Wait();
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err.rfind("错误：不支持非Orvane应用调用本程序。", 0), 0u) << refused.err;
}

}  // namespace
}  // namespace tests::e2e
