#include <gtest/gtest.h>

#include "adk/extagent/toolpack/bash/checker/checker.h"

namespace adk::extagent::toolpack::bash::checker {
namespace {

Verdict verdictOf(const Checker& c, std::string_view script, const Options& opts) {
  auto cmds = parser::Extract(script);
  EXPECT_TRUE(cmds.has_value() && !cmds->empty()) << script;
  if (!cmds || cmds->empty()) return -1;
  return c.CheckCommand(cmds->front(), opts).Verdict;
}

const Options kMac{.OsType = "darwin", .WorkSpaceDir = "/Users/me/ws"};

TEST(RmChecker, RefusedInBothModes) {
  for (auto c : {NewSandboxAwareRmChecker(), NewLegacyRmChecker()}) {
    for (const char* script : {"/bin/rm a", "./rm a", "rm -rf /", "rm -r -f ~", "rm -fr ~/", "RM.EXE -Rf /",
                               "rm --recursive --force /", "rm / -fr", "rm -rf //", "rm -rf /./", "rm -rf /tmp/..",
                               "rm -rf ~/.", "rm -rf ~//", "rm -rf ~/x/.."}) {
      EXPECT_EQ(verdictOf(*c, script, kMac), VerdictDeny) << c->Name() << ": " << script;
    }
    EXPECT_EQ(verdictOf(*c, "rm -rf C:\\\\", {.OsType = "windows"}), VerdictDeny) << c->Name();
  }
  auto cmds = parser::Extract("ls; /bin/rm a");
  ASSERT_TRUE(cmds.has_value());
  EXPECT_EQ(NewLegacyRmChecker()->CheckCommand((*cmds)[1], kMac).Reason,
            "禁止通过完整路径调用 \"/bin/rm\"（位置 1:5）。请直接使用 rm 命令");
  // A wrapper that runs rm as the program skips the shell's rm as a full path does.
  AtomicCommand viaEnv{.Name = "rm", .Args = {"a.txt"}, .Position = {.Offset = 0, .Line = 1, .Col = 1}, .Via = "env"};
  for (auto c : {NewSandboxAwareRmChecker(), NewLegacyRmChecker()}) {
    EXPECT_EQ(c->CheckCommand(viaEnv, kMac).Reason, "禁止通过完整路径调用 \"env rm\"（位置 1:1）。请直接使用 rm 命令");
  }
  AtomicCommand trash{.Name = "trash", .Args = {"a.txt"}, .Via = "env"};
  EXPECT_EQ(NewSandboxAwareRmChecker()->CheckCommand(trash, kMac).Verdict, VerdictAllow);
}

TEST(RmChecker, SandboxAwareStopsOnlyTheCatastrophic) {
  auto c = NewSandboxAwareRmChecker();
  EXPECT_EQ(c->Name(), "rm");
  for (const char* script : {"rm -rf /*", "rm -rf ~/Documents", "rmdir /etc/x", "unlink /etc/x", "rm -r /", "rm -f /",
                             "rm -rf C:\\\\", "/usr/bin/trash a", "rm -rf ~/..", "rm -f \"$f\"", "rm \"$a\""}) {
    EXPECT_EQ(verdictOf(*c, script, kMac), VerdictAllow) << script;
  }
  // What bash hands rm once the expansions are known may be rm -rf / or ~: asked.
  for (const char* script : {"\"$R\" -rf ~", "rm -rf ~root", "rm -rf \"$d\"", "rm -f $x", "rm \"$a\" \"$b\""}) {
    EXPECT_EQ(verdictOf(*c, script, kMac), VerdictAsk) << script;
  }
}

TEST(RmChecker, LegacyAsksOutsideSafePlaces) {
  auto c = NewLegacyRmChecker();
  for (const char* script :
       {"rm /Users/me/ws/a.txt", "rm -rf /Users/me/ws", "rm -f /tmp/x", "rm -rf /tmp", "rm /private/var/folders/ab/cd/T/x",
        "rm ~/Library/Caches/x", "rm /Users/me/Library/Caches/x", "rm -r /opt/p/__pycache__", "rmdir /var/tmp/d",
        "unlink /tmp/x", "unlink a b", "unlink", "unlink --help", "ls -la", "rm -r -f /tmp/a"}) {
    EXPECT_EQ(verdictOf(*c, script, kMac), VerdictAllow) << script;
  }
  for (const char* script : {"rm a.txt", "rm /Users/me/ws/../x", "rm /tmp/*.log", "rm $HOME/x", "rm /Users/me/Documents/x",
                             "rm -rf /*", "rm", "rm /tmp/a /etc/b", "unlink /etc/x", "unlink -- /etc/x",
                             "rm -rf /tmp/$X", "rm -rf \"/tmp/$(echo a)\"", "\"$R\" -rf ~", "$(which rm) x"}) {
    EXPECT_EQ(verdictOf(*c, script, kMac), VerdictAsk) << script;
  }
}

TEST(SafeDeleteTarget, PerOperatingSystem) {
  struct Case {
    std::string target, os, workspace;
    bool want;
  };
  const Case cases[] = {
      {"C:\\Windows\\Temp\\x", "windows", "", true},
      {"C:\\Users\\me\\AppData\\Local\\Temp\\x", "windows", "", true},
      {"C:\\Users\\me\\x", "windows", "", false},
      {"C:\\Users\\me\\ws\\a", "windows", "C:\\Users\\me\\ws", true},
      {"/tmp/x", "linux", "", true},
      {"/var/folders/ab/cd/T/x", "linux", "", false},
      {"/var/folders/ab/cd/T/x", "Mac OS", "", true},
      {"/home/u/ws/a", "linux", "/home/u/ws", true},
      {"/home/u/wsx/a", "linux", "/home/u/ws", false},
      {"/etc/passwd", "linux", "/", false},
      {"/", "linux", "/", false},
      {"", "linux", "/home/u/ws", false},
      {"/tmp/$recycle.bin/x", "linux", "", true},
      {"/tmp/{a,b}", "linux", "", false},
      {"/tmp/{a}", "linux", "", true},
      // On Linux "\\" is part of a name and case counts; macOS and Windows compare as before.
      {"/TMP/x", "linux", "", false},
      {"/home/u/WS/a", "linux", "/home/u/ws", false},
      {"/Users/me/WS/a", "darwin", "/Users/me/ws", true},
      {"/tmp/x\\..\\..\\etc", "linux", "", true},
      {"/tmp/x\\..\\..\\etc", "darwin", "", false},
      {"/tmp/a\\b", "linux", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsSafeDeleteTarget(c.target, c.os, c.workspace), c.want) << c.target << " on " << c.os;
  EXPECT_FALSE(AllRmTargetsSafe({"-rf"}, "linux", ""));
  EXPECT_FALSE(AllRmTargetsSafe({"/tmp/a", ""}, "linux", ""));
}

TEST(IsDeleteCommand, Names) {
  auto is = [](std::string_view script) {
    auto cmds = parser::Extract(script);
    return cmds && !cmds->empty() && IsDeleteCommand(cmds->front());
  };
  for (const char* s : {"trash x", "SHRED.EXE f", "find . -delete", "/bin/rm a", "unlink x"}) EXPECT_TRUE(is(s)) << s;
  for (const char* s : {"find . -name x", "mv a b"}) EXPECT_FALSE(is(s)) << s;
}

}  // namespace
}  // namespace adk::extagent::toolpack::bash::checker
