#include "adk/extagent/toolpack/bash/semantics/semantics.h"

#include <gtest/gtest.h>

namespace adk::extagent::toolpack::bash::semantics {
namespace {

std::vector<AtomicCommand> commandsOf(std::string_view script) {
  auto cmds = parser::Extract(script);
  EXPECT_TRUE(cmds.has_value()) << script;
  return cmds ? *cmds : std::vector<AtomicCommand>{};
}

TEST(Semantics, ExitCodes) {
  struct Case {
    std::string name;
    int64_t code;
    Interpretation want;
  };
  const Case cases[] = {
      {"grep", 1, {false, "No matches found"}},   {"rg", 1, {false, "No matches found"}},
      {"grep", 2, {true, "退出码 2"}},           {"diff", 1, {false, "Files differ"}},
      {"find", 1, {false, "Some directories were inaccessible"}},
      {"[", 1, {false, "Condition is false"}},    {"test", 3, {true, "退出码 3"}},
      {"ls", 1, {true, "退出码 1"}},             {"/usr/bin/grep", 1, {true, "退出码 1"}},
      {"ls", 0, {}},                              {"grep", -1, {true, "退出码 -1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Interpret(c.name, c.code), c.want) << c.name << " " << c.code;
  EXPECT_EQ(ComputeRender("grep", {.Err = "killed", .ExitCode = 1}), (Interpretation{true, "killed"}));
  EXPECT_EQ(ComputeRender("grep", {.Err = "killed", .ExitCode = 0}), (Interpretation{true, "killed"}));
}

TEST(Semantics, Classifiers) {
  EXPECT_TRUE(HasMkdirParents(commandsOf("mkdir -vp a/b")));
  EXPECT_FALSE(HasMkdirParents(commandsOf("mkdir -- -p")));
  EXPECT_TRUE(HasMkdirParents(commandsOf("mkdir a; mkdir --parents b/c")));
  EXPECT_FALSE(HasMkdirParents(commandsOf("mkdir --verbose a; ls -p")));
  EXPECT_TRUE(HasInplaceFlag({"-i.bak"}));
  EXPECT_TRUE(HasInplaceFlag({"-ni"}));
  EXPECT_FALSE(HasInplaceFlag({"--in-place=.bak", "-e"}));
  EXPECT_TRUE(HasSedInplace(commandsOf("ls && sed -i s/a/b/ f")));
  EXPECT_FALSE(HasSedInplace(commandsOf("grep -i x f")));
  EXPECT_TRUE(HasDelete(commandsOf("ls; find . -delete")));
  EXPECT_FALSE(HasDelete(commandsOf("mv a b")));
  EXPECT_EQ(LastCommandName(commandsOf("ls | grep x")), "grep");
  EXPECT_EQ(LastCommandName({}), "");
}

}  // namespace
}  // namespace adk::extagent::toolpack::bash::semantics
