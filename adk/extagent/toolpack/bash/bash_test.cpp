#include "adk/extagent/toolpack/bash/bash.h"

#include <gtest/gtest.h>

#include "adk/extagent/prompt/command_texts.h"
#include "adk/extagent/toolpack/bash/semantics/semantics.h"

namespace adk::extagent::toolpack::bash {
namespace {

const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

std::string show(const std::vector<checker::ImpactedCmd>& list) {
  std::string out;
  for (const auto& e : list) out += e.Command + "@" + e.Position + "/" + e.Checker + " ";
  return out;
}

TEST(BashPolicy, ChecksWholeScripts) {
  auto sandboxed = New(checker::NewDefaultChain(true));
  auto got = sandboxed->Check(bg(), "ls; rm -rf /", {});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Commands.size(), 2u);
  EXPECT_EQ(show(got->Denied), "rm@1:5/chain ");
  EXPECT_TRUE(got->Blocked());

  auto bad = sandboxed->Check(bg(), "echo \"unterminated", {});
  EXPECT_FALSE(bad.has_value());

  auto legacy = New(checker::NewDefaultChain(false));
  auto sleeps = legacy->Check(bg(), "sleep 10; ls", {.TotalCommands = 1});
  ASSERT_TRUE(sleeps.has_value());
  EXPECT_EQ(show(sleeps->Denied), "sleep@1:1/chain ") << "the count of commands is the script's, not the caller's";
  auto clean = legacy->Check(bg(), "ls -la && echo hi", {.OsType = "linux", .WorkSpaceDir = "/w"});
  ASSERT_TRUE(clean.has_value());
  EXPECT_FALSE(clean->Blocked());
}

TEST(BashPolicy, JudgesCommandsHiddenInSubstitutionsAndAssignments) {
  auto sandboxed = New(checker::NewDefaultChain(true));
  struct Case {
    std::string script, denied;
  };
  const Case cases[] = {
      {"echo $(rm -rf ~)", "rm@1:8/chain "},
      {"x=$(sudo ls)", "sudo@1:5/chain "},
      {"echo \"$(eval x)\" > $(sudo tee f)", "eval@1:9/chain sudo@1:22/chain "},
      {"ls $(echo ok)", ""},
  };
  for (const auto& c : cases) {
    auto got = sandboxed->Check(bg(), c.script, {});
    ASSERT_TRUE(got.has_value()) << c.script;
    EXPECT_EQ(show(got->Denied), c.denied) << c.script;
  }
  auto got = sandboxed->Check(bg(), "echo $(rm -rf ~)", {});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->Commands.size(), 1u) << "the command list stays the top-level one";
  EXPECT_EQ(got->Commands[0].Name, "echo");
  // Without the sandbox an expansion in a command name or a delete target is asked about.
  auto legacy = New(checker::NewDefaultChain(false));
  for (const char* script : {"\"$R\" -rf ~", "rm -rf /tmp/$X"}) {
    auto asked = legacy->Check(bg(), script, {.OsType = "linux", .WorkSpaceDir = "/w"});
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->Asked.size(), 1u) << script;
  }
}

TEST(BashPolicy, ApprovalClearsAskedNeverDenied) {
  const checker::Options opts{.OsType = "darwin", .WorkSpaceDir = "/Users/me/ws"};
  auto check = [&](common::SharedState* st) {
    auto got = New(checker::NewDefaultChain(false), st)->Check(bg(), "unlink /etc/x; sudo ls", opts);
    EXPECT_TRUE(got.has_value());
    return show(got->Asked) + "| " + show(got->Denied);
  };
  EXPECT_EQ(check(nullptr), "unlink@1:1/chain | sudo@1:16/chain ");
  common::SharedState granted;
  granted.TurnGrant.Store(common::TurnGrant{.Granted = true});
  EXPECT_EQ(check(&granted), "| sudo@1:16/chain ");
  common::SharedState full;
  full.EffectivePermissionMode = std::string(common::PermissionModeFullAccess);
  EXPECT_EQ(check(&full), "| sudo@1:16/chain ");
  common::SharedState plain;
  plain.EffectivePermissionMode = std::string(common::PermissionModeDefault);
  EXPECT_EQ(check(&plain), "unlink@1:1/chain | sudo@1:16/chain ");
}

TEST(BashRenderHistory, StoredExchanges) {
  auto checker = New(checker::NewDefaultChain(true));
  auto render = [&](std::string command, BashExecEndPayload p) {
    return RenderHistory(bg(), checker.get(), {.Command = std::move(command)}, p, "linux", "/w");
  };
  EXPECT_EQ(render("sleep 100", {.ExitCode = 1, .BackgroundPID = 4321}),
            prompt::BashIdleTimeoutResp("", "linux", "", 4321, ""));
  EXPECT_EQ(render("grep x f", {.ExitCode = 1}),
            prompt::BashSuccessResp({.InterpMessage = "No matches found", .ExitCode = 1, .Workspace = "/w"}));
  EXPECT_EQ(render("cd /tmp && ls", {.Output = "a"}),
            prompt::BashSuccessResp({.Output = "a", .CwdReset = true, .Workspace = "/w"}));
  EXPECT_EQ(render("rm a", {.ExitCode = 1}),
            prompt::BashErrorResp({.HasExitCode = true, .ExitCode = 1, .Workspace = "/w", .DeleteFailedHint = true}));
  EXPECT_EQ(render("sed -i s/a/b/ f", {}),
            prompt::BashSuccessResp({.Workspace = "/w", .SedInplaceHint = true}));
  EXPECT_EQ(render("rm \"a", {.ExitCode = 1}),
            prompt::BashErrorResp({.HasExitCode = true, .ExitCode = 1, .Workspace = "/w"}))
      << "a script that no longer parses gets no hints";
}

TEST(BashRenderResult, ErrorOnlyInErrHasNoExitCode) {
  EXPECT_EQ(RenderBashResult({.Result = {.Err = "killed", .ExitCode = 0}, .Workspace = "/w", .InterpIsError = true}),
            prompt::BashErrorResp({.Error = "killed", .HasExitCode = false, .Workspace = "/w"}));
}

}  // namespace
}  // namespace adk::extagent::toolpack::bash
