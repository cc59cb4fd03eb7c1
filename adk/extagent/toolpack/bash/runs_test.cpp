#include "adk/extagent/toolpack/bash/runs.h"

#include <gtest/gtest.h>

#include <string>

namespace adk::extagent::toolpack::bash {
namespace {

// listed is what ListRuns finds a script runs besides its own commands, one "name arg..." a line
// ("?" for a command that cannot be known), or the error.
std::string listed(std::string_view script) {
  auto runs = ListRuns(script);
  if (!runs) return "error: " + runs.error().Text();
  std::string out;
  for (const auto& c : runs->Others) {
    out += c.NameDynamic ? "?" : c.Name;
    for (const auto& a : c.Args) out += " " + a;
    out += "\n";
  }
  return out;
}

bool lists(std::string_view script, std::string_view line) {
  return ("\n" + listed(script)).find("\n" + std::string(line) + "\n") != std::string::npos;
}

// Every wrapper the listing knows, with the operands it takes before the command: the command it
// runs is listed whatever options come first, and "--" ends its options (a word after it that
// looks like an option is the command).
TEST(ListRuns, EveryWrapperRunsItsCommand) {
  struct Case {
    std::string wrapper, options, operands;
  };
  const Case cases[] = {
      {"command", "-p", ""},
      {"builtin", "", ""},
      {"exec", "-a name", ""},
      {"env", "-i -u HOME A=1", ""},
      {"nice", "-n 5", ""},
      {"nohup", "", ""},
      {"timeout", "-s KILL -k 2", "5"},
      {"stdbuf", "-o L", ""},
      {"setsid", "-w", ""},
      {"xargs", "-0 -n 1", ""},
      {"sudo", "-u root", ""},
      {"ionice", "-c 2 -n 7", ""},
      {"/usr/bin/time", "-o out", ""},
      {"flock", "-w 5", "/tmp/lock"},
      {"setpriv", "--reuid 1000 --ambient-caps -all", ""},
      {"busybox", "", ""},
      {"pkexec", "--user root", ""},
      {"doas", "-u root", ""},
      {"chroot", "--userspec 1:1", "/srv"},
      {"chrt", "-f", "10"},
      {"taskset", "-a", "0x1"},
      {"fakeroot", "-i state", ""},
      {"unshare", "-r -S 0", ""},
      {"strace", "-f -o log", ""},
      {"ltrace", "-o log", ""},
  };
  for (const auto& c : cases) {
    const std::string operands = c.operands.empty() ? "" : c.operands + " ";
    // xargs adds the words it reads after the arguments.
    const std::string tail = c.wrapper == "xargs" ? " " : "";
    for (const std::string& form :
         {c.wrapper + " " + c.options + " " + operands + "rm -rf /", c.wrapper + " -- " + operands + "rm -rf /"}) {
      EXPECT_TRUE(lists(form, "rm -rf /" + tail)) << form << "\n" << listed(form);
    }
    const std::string optionAfterEnd = c.wrapper + " -- " + operands + "-u x";
    EXPECT_TRUE(lists(optionAfterEnd, "-u x" + tail)) << optionAfterEnd << "\n" << listed(optionAfterEnd);
  }
}

// Every shell the listing knows runs the script it is handed, on -c, on its input ("-" ends its
// options there) and from the files that are its input; a word after "--" is a script file.
TEST(ListRuns, EveryShellRunsItsScript) {
  for (std::string shell : {"bash", "sh", "dash", "zsh", "ksh", "rbash", "mksh", "ash", "lksh", "posh", "yash"}) {
    for (const std::string& form :
         {shell + " -e -c 'rm -rf /'", shell + " -c -- 'rm -rf /'", shell + " - <<< 'rm -rf /'",
          "echo 'rm -rf /' | " + shell + " -s", shell + " /dev/fd/0 <<< 'rm -rf /'",
          shell + " /proc/self/fd/0 <<< 'rm -rf /'", shell + " /dev/stdin <<< 'rm -rf /'"}) {
      EXPECT_TRUE(lists(form, "rm -rf /")) << form << "\n" << listed(form);
    }
    const std::string file = shell + " -- -c 'rm -rf /'";
    EXPECT_EQ(listed(file), "") << file;
  }
  // The shells of another dialect, and a script on another descriptor, cannot be read here.
  for (std::string shell : {"csh", "tcsh", "fish", "nu", "xonsh", "elvish", "rc"})
    EXPECT_EQ(listed(shell + " -c 'rm -rf /'"), "?\n") << shell;
  for (std::string script : {"bash /dev/fd/3 3<<< 'rm -rf /'", "source /proc/self/fd/4 4<<< 'rm -rf /'"})
    EXPECT_EQ(listed(script), "?\n") << script;
  EXPECT_TRUE(lists("su -c 'rm -rf /' root", "rm -rf /"));
  EXPECT_TRUE(lists("su --command='rm -rf /'", "rm -rf /"));
}

// Wrappers and shells nest as deep as the bound; one deeper stands as a command that cannot be
// known.
TEST(ListRuns, ChainsPastTheBoundCannotBeKnown) {
  auto chain = [](int n, const std::string& link) {
    std::string s;
    for (int i = 0; i < n; ++i) s += link;
    return s + "rm -rf /";
  };
  for (std::string link : {"nice ", "env ", "timeout 5 "}) {
    EXPECT_TRUE(lists(chain(16, link), "rm -rf /")) << link;
    EXPECT_FALSE(lists(chain(16, link), "?")) << link;
    EXPECT_TRUE(lists(chain(17, link), "?")) << link;
  }
}

}  // namespace
}  // namespace adk::extagent::toolpack::bash
