#include "adk/extagent/toolpack/bash/checker/checker.h"

#include <gtest/gtest.h>

namespace adk::extagent::toolpack::bash::checker {
namespace {

// firstCommand is the first simple command of a script.
AtomicCommand firstCommand(std::string_view script) {
  auto cmds = parser::Extract(script);
  EXPECT_TRUE(cmds.has_value() && !cmds->empty()) << script;
  return cmds && !cmds->empty() ? cmds->front() : AtomicCommand{};
}

struct verdictCase {
  std::string script;
  Verdict want;
  std::string reason;  // checked when not empty
};

void expectVerdicts(const Checker& c, const Options& opts, const std::vector<verdictCase>& cases) {
  for (const auto& tc : cases) {
    CheckResult got = c.CheckCommand(firstCommand(tc.script), opts);
    EXPECT_EQ(got.Verdict, tc.want) << c.Name() << ": " << tc.script << ": " << got.Reason;
    if (!tc.reason.empty()) {
      EXPECT_EQ(got.Reason, tc.reason) << tc.script;
    }
  }
}

TEST(Blacklist, BothTables) {
  const std::string findExec =
      "find：find -exec/-execdir 可执行任意命令，存在安全风险。请分两步、各自单独执行：先运行 find … -print "
      "确认匹配目标，确认无误后，再另起一次调用处理这些目标（位置 1:1）";
  const std::vector<verdictCase> common = {
      {"sudo ls", VerdictDeny, "命令 \"sudo\" 在黑名单中，禁止执行（位置 1:1）"},
      {"/usr/bin/sudo ls", VerdictDeny, "命令 \"/usr/bin/sudo\" 在黑名单中，禁止执行（位置 1:1）"},
      {"SUDO ls", VerdictAllow, "命令不在黑名单中"},
      {"eval x", VerdictDeny, ""},
      {"kill -9 -1", VerdictDeny, ""},
      {"kill -- -1", VerdictDeny, ""},
      {"kill -s KILL -1", VerdictDeny, ""},
      {"kill -1 -1", VerdictDeny, ""},
      {"kill -SIGTERM -1", VerdictDeny, ""},
      {"kill -KILL -1", VerdictDeny, ""},
      {"kill -term -1", VerdictDeny, ""},
      {"kill -n 9 -1", VerdictDeny, ""},
      {"kill -9 -01", VerdictDeny, ""},
      {"kill -s 9 ' -1 '", VerdictDeny, ""},
      {"kill -9 1", VerdictAllow, ""},
      {"kill -1", VerdictAllow, ""},
      {"kill 123 -1", VerdictAllow, ""},
      {"killall -u bob", VerdictDeny, ""},
      {"pkill -fu bob", VerdictDeny, ""},
      {"killall --user bob", VerdictAllow, ""},
      {"killall u", VerdictAllow, ""},
      {"find . -delete -exec rm {} ;", VerdictDeny, findExec},
      {"find . -delete", VerdictDeny, ""},
      {"find . -name x", VerdictAllow, ""},
      {"awk '{system(\"ls\")}' f", VerdictDeny, ""},
      {"perl -e 'system(\"ls\")'", VerdictDeny, ""},
      {"tar xf a.tar --to-command=cat", VerdictDeny, ""},
      {"$(which sudo) ls", VerdictAllow, ""},
  };
  expectVerdicts(*NewSandboxAwareBlacklistChecker(), {}, common);
  expectVerdicts(*NewLegacyBlacklistChecker(), {}, common);
  const std::vector<verdictCase> legacyOnly = {{"dd if=a of=b", VerdictDeny, ""}, {"cmd.exe /c dir", VerdictDeny, ""}};
  expectVerdicts(*NewLegacyBlacklistChecker(), {}, legacyOnly);
  expectVerdicts(*NewSandboxAwareBlacklistChecker(), {},
                 {{"dd if=a of=b", VerdictAllow, ""}, {"cmd.exe /c dir", VerdictAllow, ""}});
}

TEST(Sleep, AloneAndAmongOthers) {
  SleepChecker c;
  expectVerdicts(c, {.TotalCommands = 1},
                 {{"sleep 301", VerdictDeny, "sleep 301 秒超过上限（最大 300 秒 / 5 分钟），请缩短等待时间（位置 1:1）"},
                  {"sleep 300", VerdictAllow, ""},
                  {"sleep 1m", VerdictAllow, ""},
                  {"sleep 0.5", VerdictAllow, ""},
                  {"ls 999", VerdictAllow, ""}});
  expectVerdicts(c, {.TotalCommands = 1, .RunInBackground = true},
                 {{"sleep 10", VerdictDeny, "sleep 不支持 run_in_background，请直接调用 sleep 等待（位置 1:1）"}});
  const std::string combined =
      "组合命令中 sleep 不能超过 5 秒（位置 1:1）。请将长 sleep 单独调用，后续命令用新的工具调用执行";
  expectVerdicts(c, {.TotalCommands = 2, .RunInBackground = true},
                 {{"sleep 6", VerdictDeny, combined},
                  {"sleep 5", VerdictAllow, ""},
                  {"sleep 0", VerdictAllow, ""},
                  {"sleep 1m", VerdictDeny, combined},
                  {"sleep", VerdictDeny, combined},
                  {"sleep nan", VerdictDeny, combined},
                  {"/bin/sleep 9", VerdictDeny, combined}});
}

TEST(Xargs, AsksWhenArgumentsMentionDeletion) {
  expectVerdicts(XargsChecker{}, {},
                 {{"xargs rm", VerdictAsk, "xargs 参数包含删除命令，实际删除目标无法静态确认，需要用户确认（位置 1:1）"},
                  {"xargs -0 unlink", VerdictAsk, ""},
                  {"xargs grep term", VerdictAsk, ""},
                  {"xargs -0 echo", VerdictAllow, ""},
                  {"/usr/bin/xargs rm", VerdictAllow, ""}});
}

// fixed answers the same verdict for every command.
class fixed final : public Checker {
 public:
  fixed(std::string name, Verdict v) : name_(std::move(name)), v_(v) {}
  CheckResult CheckCommand(const AtomicCommand&, const Options&) const override { return {v_, name_ + " says"}; }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  Verdict v_;
};

TEST(Chain, FirstNonAllowWinsAndCheckAllNamesTheChain) {
  auto askThenDeny = NewChain({std::make_shared<fixed>("a", VerdictAllow), std::make_shared<fixed>("b", VerdictAsk),
                               std::make_shared<fixed>("c", VerdictDeny)});
  EXPECT_EQ(askThenDeny->CheckCommand({}, {}).Reason, "b says");
  auto allAllow = NewChain({std::make_shared<fixed>("a", VerdictAllow)});
  EXPECT_EQ(allAllow->CheckCommand({}, {}).Reason, "所有检查器均通过");
  EXPECT_TRUE(allAllow->CheckCommand({}, {}).Allowed());

  auto cmds = parser::Extract("ls; sudo ls; find . | xargs rm; rm -rf /");
  ASSERT_TRUE(cmds.has_value());
  auto got = CheckAll(*NewDefaultChain(true), *cmds, {});
  ASSERT_EQ(got.Denied.size(), 2u);
  ASSERT_EQ(got.Asked.size(), 1u);
  EXPECT_EQ(got.Denied[0].Command, "sudo");
  EXPECT_EQ(got.Denied[0].Position, "1:5");
  EXPECT_EQ(got.Denied[1].Command, "rm");
  EXPECT_EQ(got.Denied[1].Position, "1:33");
  EXPECT_EQ(got.Asked[0].Command, "xargs");
  for (const auto& e : got.Denied) EXPECT_EQ(e.Checker, "chain");
  EXPECT_EQ(got.Asked[0].Checker, "chain");
  EXPECT_EQ(got.Asked[0].Verdict, VerdictAsk);
  EXPECT_TRUE(CheckAll(*NewDefaultChain(true), {}, {}).Denied.empty());
}

TEST(Chain, DefaultMembers) {
  auto names = [](bool sandbox) {
    std::string out;
    auto chain = NewDefaultChain(sandbox);
    for (const auto& c : chain->Checkers()) out += c->Name() + " ";
    return out;
  };
  EXPECT_EQ(names(true), "xargs rm blacklist ");
  EXPECT_EQ(names(false), "xargs legacy_rm sleep legacy_blacklist ");
}

TEST(Chain, EmptyNameIsAllowedByEveryMember) {
  AtomicCommand empty{.Name = "", .Args = {"-rf", "/"}};
  for (bool sandbox : {true, false}) {
    auto chain = NewDefaultChain(sandbox);
    for (const auto& c : chain->Checkers())
      EXPECT_EQ(c->CheckCommand(empty, {.TotalCommands = 3}).Verdict, VerdictAllow) << c->Name();
  }
}

}  // namespace
}  // namespace adk::extagent::toolpack::bash::checker
