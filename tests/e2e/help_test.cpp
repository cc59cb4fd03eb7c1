// Whole-program test of every program's command line: asked for help it prints its usage and ends
// with status 0; a command line it refuses ends with its usage-error status (the README's section of
// each program names it). quillo-velocli-proxy
// has no options of its own: it hands --help, as every argument, to velocli through the server's
// broker (velocli_proxy_test.cpp).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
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
      // The children quillo starts say so in their help: the document reader (its 3 is a refused
      // document), the sandbox's bridge and first program, and the init of a command's pid
      // namespace (their 127 is a command that cannot run).
      {"quillo-document-reader", {"--help"}, true, "usage: quillo-document-reader <pdf|docx|rtf|doc> ", {"pdf"}},
      {"quillo-document-reader", {"-h"}, true, "usage: quillo-document-reader ", {"txt", "1", "1", "1"}},
      {"quillo-sandbox-bridge", {"--help"}, true, "usage: quillo-sandbox-bridge [<port> <socket>]... -- ",
       {"3128", "/tmp/no.sock"}},
      {"quillo-sandbox-bridge", {"-h"}, true, "usage: quillo-sandbox-bridge ", {"port", "sock", "--", "true"}},
      {"quillo-sandbox-start", {"--help"}, true, "usage: quillo-sandbox-start <place>... -- ", {"--bogus"}},
      {"quillo-sandbox-start", {"-h"}, true, "usage: quillo-sandbox-start ", {"/tmp", "true"}},
      {"quillo-process-init", {"--help"}, true, "usage: quillo-process-init <kept> <program> ", {"--bogus"}},
      {"quillo-process-init", {"-h"}, true, "usage: quillo-process-init ", {"2", "/bin/true", "true"}},
      // The confined file helper takes the descriptor of its socket alone.
      {"quillo-file-helper", {"--help"}, true, "usage: quillo-file-helper <descriptor>\n", {"7"}},
      {"quillo-file-helper", {"-h"}, true, "usage: quillo-file-helper <descriptor>\n", {}},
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

    // A program that quillo starts says, asked for help, that quillo starts it.
    if (c.program == "quillo-document-reader" || c.program.starts_with("quillo-sandbox-") ||
        c.program == "quillo-process-init") {
      EXPECT_NE(h.out.find("quillo start"), std::string::npos) << h.out;
    }

    ChildProcess refused(BinaryPath(c.program), c.refused, env);
    refused.CloseStdin();
    const ChildResult r = refused.Wait();
    EXPECT_EQ(r.exitCode, c.refusedStatus) << r.out << r.err;
    EXPECT_NE(r.err, "");
    if (c.helpOnStdout && c.usageStarts.rfind("usage: ", 0) == 0) {
      EXPECT_NE(r.err.find(c.usageStarts.substr(0, c.usageStarts.find(' ', 7))), std::string::npos) << r.err;
    }
  }
}

// A program that quillo starts, run by hand with a right command line but without what quillo
// gives it, says what it lacks and who starts it, and ends without doing anything.
TEST(HelpE2ETest, AProgramQuilloStartsRunByHandSaysWhatItLacks) {
  const struct {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      // Its parent is this test, not the process its last argument names.
      {"quillo-document-reader", {"pdf", "1000000000", "5", "1"}, 70, "not by the process its last argument"},
      // Descriptors 900 and 901 are not open in the child.
      {"quillo-process-init", {"900", "/bin/true", "true"}, 2, "descriptors 900 and the next"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ChildProcess child(BinaryPath(c.program), c.args, {});
    child.CloseStdin();
    const ChildResult r = child.Wait();
    EXPECT_EQ(r.exitCode, c.status) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.program + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("quillo starts"), std::string::npos) << r.err;
  }
}

// Every script answers --help with its usage on standard output and status 0, before it does
// anything; one that takes no such argument refuses it with its usage and status 2, doing nothing.
// (scripts/run hands its arguments to quillo, scripts/test to CTest: their refusals are those.)
TEST(HelpE2ETest, EveryScriptAnswersHelpAndRefusesAnArgumentItDoesNotTake) {
  const struct {
    std::string script;
    std::vector<std::string> refused;  // empty: the script hands its arguments on
  } cases[] = {
      {"bootstrap", {"--bogus"}},     {"build", {"--bogus"}},         {"build-report", {"--bogus"}},
      {"check-rules", {"--bogus"}},   {"cross-mips64el", {"--bogus"}}, {"cross-windows", {"--bogus"}},
      {"fuzz", {"bogus"}},            {"protocol-doc", {"--bogus"}},  {"startup-order", {"--bogus"}},
      {"try", {"--bogus"}},           {"gen_unicode_tables.py", {"--bogus"}}, {"stress-tests", {"--bogus"}},
      {"run", {}},                    {"test", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string path = std::string(QUILLO_TEST_SOURCE_DIR) + "/scripts/" + c.script;
    ChildProcess help(path, {"--help"}, {});
    help.CloseStdin();
    const ChildResult h = help.Wait();
    EXPECT_EQ(h.exitCode, 0) << h.out << h.err;
    EXPECT_NE(h.out, "");
    EXPECT_EQ(h.err, "");
    if (c.refused.empty()) continue;
    ChildProcess refused(path, c.refused, {});
    refused.CloseStdin();
    const ChildResult r = refused.Wait();
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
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
  // What it prints is what the README shows of it, line for line.
  auto readme = base::fs::ReadFile(std::string(QUILLO_TEST_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(readme.has_value());
  std::string shown;
  bool in = false;
  for (const auto& line : base::Split(*readme, "\n")) {
    if (!in && line == "    Velo Office document processing for AI Agents") in = true;
    if (!in) continue;
    if (!line.empty() && !line.starts_with("    ")) break;
    shown += (line.empty() ? "" : line.substr(4)) + "\n";
  }
  while (shown.ends_with("\n\n")) shown.pop_back();
  ASSERT_FALSE(shown.empty()) << "the README shows no velocli --help";
  for (const char* flag : {"--help", "-h"}) {
    const ChildResult h = run({flag});
    EXPECT_EQ(h.exitCode, 0) << flag << h.out << h.err;
    EXPECT_EQ(h.out, shown) << flag;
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
