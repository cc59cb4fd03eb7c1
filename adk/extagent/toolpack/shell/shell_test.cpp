#include "adk/extagent/toolpack/shell/shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <type_traits>

#include "adk/extagent/extagent_testing.h"
#include "adk/extagent/prompt/command_texts.h"
#include "adk/extagent/toolpack/shell/repositories.h"
#include "base/fs.h"
#include "base/json.h"
#include "rer-over/ollmagent/agents/errors.h"
#include "adk/extagent/toolpack/shell/repositories_testing.h"
#include "adk/sandbox/pty/spawner.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::extagent::toolpack::shell {
namespace {

namespace v3 = rer_over::ollmagent::agui::v3;

// fakeHost names the components and is the shell: it records every run ("sandbox <cmd>" / "host
// <cmd>") and answers with Result, or fails with Fail, but the git listing a card asks for, which
// it runs (testing::RunGitListing) without recording; a wait is not faked.
class fakeHost final : public Context, public common::Implements<fakeHost, common::ShellExecutor> {
 public:
  common::SandboxBashResult Result;
  base::Error Fail;
  std::string ID() override { return std::to_string(++ids_); }
  template <class Op>
  base::Result<typename Op::Result> Do(const base::Context&, const typename Op::Request& p) {
    if constexpr (std::is_same_v<Op, common::BashExecOp>) {
      return answer("host " + p.Command);
    } else if constexpr (std::is_same_v<Op, common::BashExecSandboxOp>) {
      if (auto listing = testing::RunGitListing(p.Command)) return *listing;
      return answer("sandbox " + p.Command);
    } else {
      return std::unexpected(base::Errorf("%s not faked", Op::Kind));
    }
  }
  std::vector<std::string> Runs() const {
    std::lock_guard l(mu_);
    return runs_;
  }

 private:
  base::Result<common::SandboxBashResult> answer(std::string line) {
    {
      std::lock_guard l(mu_);
      runs_.push_back(std::move(line));
    }
    if (Fail) return std::unexpected(Fail);
    return Result;
  }
  std::atomic<int> ids_{0};
  mutable std::mutex mu_;
  std::vector<std::string> runs_;
};

agents::ToolArguments argsOf(std::string_view json) { return agents::ToolArguments::Decode(json).value(); }

// shapes are the channel's lines without their ids.
std::vector<std::string> shapes(const testing::EventChannel& ch) {
  std::vector<std::string> out;
  for (const auto& l : ch.Lines()) out.push_back(l.substr(0, l.find(' ', l.find(' ') + 1)));
  return out;
}

std::string textOf(const agents::ToolOutput& out) {
  return out.Content ? out.Content->Text() : "<no text>";
}

// payloadOf is the JSON of a start's payload or an end's full content ("" for none).
std::string payloadOf(const std::shared_ptr<const v3::Event>& e) {
  const v3::Value* v = nullptr;
  if (auto s = v3::As<v3::ComponentStart>(e.get())) v = &s->Payload;
  if (auto d = v3::As<v3::ComponentEnd>(e.get())) v = &d->FullContent;
  if (!v) return "";
  if (auto raw = std::get_if<v3::RawJSON>(v)) return raw->Bytes;
  return "";
}

struct fixture {
  std::shared_ptr<fakeHost> host = std::make_shared<fakeHost>();
  common::SharedState state;
  BashTool tool;
  fixture(bool sandbox, bool legacyChain = false) {
    state.OsType = "linux";
    state.CurrentParentID = "p";
    tool.CtxMgr = host;
    tool.Shell = host;
    tool.State = &state;
    tool.SandboxAvailable = sandbox;
    tool.WorkDir = "/w";
    tool.Checker = bash::New(bash::checker::NewDefaultChain(!legacyChain));
  }
};

// Every session of one configuration declares the tool with the one description, shared rather
// than copied; a group chat's configuration has a text of its own.
TEST(BashTool, SessionsOfOneConfigurationShareTheDescription) {
  fixture a(true), b(true), group(true);
  group.state.GroupChatEnabled = true;
  const rer_over::ollmagent::llm::Function first = a.tool.Signature(), second = b.tool.Signature(), grouped = group.tool.Signature();
  ASSERT_FALSE(first.Description.empty());
  EXPECT_TRUE(first.Description.SharesWith(second.Description));
  EXPECT_FALSE(first.Description.SharesWith(grouped.Description));
  EXPECT_NE(first.Description.str(), grouped.Description.str());
  EXPECT_TRUE(grouped.Description.SharesWith(group.tool.Signature().Description));
}

TEST(BashTool, DecisionTable) {
  enum class perm { full, grant, none };
  struct Row {
    perm p;
    std::string command;
    std::string permissions;  // sandbox_permissions
    std::string want;         // "host", "sandbox", "parse", "denied", "card command", "card delete"
  };
  const Row rows[] = {
      {perm::full, "sudo ls", "", "host"},
      {perm::full, "echo \"x", "require_escalated", "host"},
      {perm::grant, "echo \"x", "", "parse"},
      {perm::grant, "sudo ls", "require_escalated", "denied"},
      {perm::grant, "find . | xargs rm", "", "host"},
      {perm::grant, "ls", "require_escalated", "host"},
      {perm::none, "echo \"x", "", "parse"},
      {perm::none, "sudo ls", "require_escalated", "denied"},
      {perm::none, "find . | xargs rm", "require_escalated", "card command"},
      {perm::none, "ls", "require_escalated", "card command"},
      {perm::none, "find . | xargs rm", "use_default", "card delete"},
      {perm::none, "find . | xargs rm", "", "card delete"},
      {perm::none, "ls", "", "sandbox"},
      {perm::none, "ls", "use_default", "sandbox"},
  };
  for (const auto& row : rows) {
    fixture f(true);
    if (row.p == perm::full) f.state.EffectivePermissionMode = std::string(common::PermissionModeFullAccess);
    if (row.p == perm::grant) f.state.TurnGrant.Store(common::TurnGrant{.Granted = true});
    std::string json = base::Sprintf(R"({"command":%q,"brief":"b")", row.command);
    if (!row.permissions.empty()) json += base::Sprintf(R"(,"sandbox_permissions":%q)", row.permissions);
    if (row.permissions == "require_escalated") json += R"(,"justification":"why")";
    json += "}";
    testing::EventChannel ch;
    auto out = f.tool.Call(ch, argsOf(json));
    const std::string text = textOf(out);
    const auto runs = f.host->Runs();
    const auto lines = shapes(ch);
    SCOPED_TRACE(json);
    if (row.want == "host" || row.want == "sandbox") {
      ASSERT_EQ(runs, std::vector<std::string>{row.want + " " + row.command});
      EXPECT_FALSE(out.Err);
      EXPECT_EQ(lines, (std::vector<std::string>{"start c_bash", "end c_bash"}));
    } else if (row.want == "parse" || row.want == "denied") {
      EXPECT_TRUE(runs.empty());
      EXPECT_FALSE(out.Err);
      EXPECT_EQ(ch.Lines(), (std::vector<std::string>{"start c_bash 1 p", "end c_bash 1"}));
      if (row.want == "parse") {
        EXPECT_EQ(text, prompt::BashParseFailedDeniedResp(row.command, "1:6: reached EOF without closing quote \""));
        EXPECT_EQ(payloadOf(ch.Events()[1]),
                  base::Sprintf(R"({"output":%q,"exit_code":0})", prompt::BashParseFailedDeniedErr()));
      } else {
        EXPECT_EQ(text, prompt::ExecAuthPermissionDeniedResp(
                            {{"sudo", "1:1", "命令 \"sudo\" 在黑名单中，禁止执行（位置 1:1）"}}));
      }
    } else {
      EXPECT_TRUE(runs.empty());
      EXPECT_EQ(text, "操作未执行，等待用户授权中");
      EXPECT_TRUE(base::Is(out.Err, rer_over::ollmagent::agents::ErrAgentTurnFinish));
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines, (std::vector<std::string>{"start c_bash_auth", "end c_bash_auth"}));
      const std::string type = row.want.substr(5);
      const std::string brief = type == "command" ? "why" : "b";
      EXPECT_EQ(payloadOf(ch.Events()[0]),
                base::Sprintf(R"({"type":%q,"brief":%q,"command":%q})", type, brief, row.command));
      EXPECT_EQ(payloadOf(ch.Events()[1]), "");
    }
  }
  // Without the sandbox an allowed script runs on the host; without a checker nothing is judged.
  fixture noSandbox(false);
  testing::EventChannel ch;
  (void)noSandbox.tool.Call(ch, argsOf(R"({"command":"ls","brief":"b"})"));
  fixture unchecked(true);
  unchecked.tool.Checker = nullptr;
  (void)unchecked.tool.Call(ch, argsOf(R"({"command":"sudo ls","brief":"b"})"));
  EXPECT_EQ(noSandbox.host->Runs(), std::vector<std::string>{"host ls"});
  EXPECT_EQ(unchecked.host->Runs(), std::vector<std::string>{"sandbox sudo ls"});
}

TEST(BashTool, WithoutAUsableSandboxACommandWaitsForTheUsersApprovalInsteadOfRunningOnTheHost) {
  struct Row {
    bool fullAccess;
    std::string command, reason;
    std::string want;  // "host", or the card's brief
  };
  const Row rows[] = {
      {false, "ls", "bwrap: no namespaces",
       "沙箱当前不可用（bwrap: no namespaces），需要在沙箱外直接运行：b"},
      {false, "ls", "", "沙箱当前不可用，需要在沙箱外直接运行：b"},
      {true, "ls", "bwrap: no namespaces", "host"},
  };
  for (const auto& row : rows) {
    fixture f(false);
    f.tool.SandboxUnavailable = true;
    f.tool.SandboxUnavailableReason = row.reason;
    if (row.fullAccess) f.state.EffectivePermissionMode = std::string(common::PermissionModeFullAccess);
    testing::EventChannel ch;
    auto out = f.tool.Call(ch, argsOf(base::Sprintf(R"({"command":%q,"brief":"b"})", row.command)));
    SCOPED_TRACE(row.want);
    if (row.want == "host") {
      EXPECT_EQ(f.host->Runs(), std::vector<std::string>{"host " + row.command});
      continue;
    }
    EXPECT_TRUE(f.host->Runs().empty());
    EXPECT_EQ(textOf(out), "操作未执行，等待用户授权中");
    EXPECT_TRUE(base::Is(out.Err, rer_over::ollmagent::agents::ErrAgentTurnFinish));
    EXPECT_EQ(shapes(ch), (std::vector<std::string>{"start c_bash_auth", "end c_bash_auth"}));
    EXPECT_EQ(payloadOf(ch.Events()[0]),
              base::Sprintf(R"({"type":"command","brief":%q,"command":%q})", row.want, row.command));
    EXPECT_EQ(f.tool.ParallelSafe(base::Context::Background(), argsOf(R"({"command":"ls","brief":"b"})")),
              std::make_pair(false, std::string("bash sandbox unavailable")));
  }
}

TEST(BashTool, ArgumentRefusalsSendNothing) {
  struct Case {
    std::string json, want;
  };
  const Case cases[] = {
      {R"({"command":"","brief":"b"})", prompt::BashEmptyCommandResp()},
      {R"({"command":"ls","brief":"b","justification":" "})", prompt::ExecAuthJustificationWithoutEscalationResp()},
      {R"({"command":"ls","brief":"b","sandbox_permissions":"use_default","justification":" "})",
       prompt::ExecAuthJustificationWithoutEscalationResp()},
      {R"({"command":"ls","brief":"b","sandbox_permissions":"require_escalated","justification":" "})",
       prompt::ExecAuthEscalationWithoutJustificationResp()},
      {R"({"command":"ls","brief":"b","sandbox_permissions":"sometimes"})",
       prompt::ExecAuthInvalidSandboxPermissionsResp()},
  };
  for (const auto& c : cases) {
    fixture f(true);
    testing::EventChannel ch;
    auto out = f.tool.Call(ch, argsOf(c.json));
    EXPECT_EQ(textOf(out), c.want) << c.json;
    EXPECT_TRUE(ch.Events().empty()) << c.json;
    EXPECT_TRUE(f.host->Runs().empty()) << c.json;
    EXPECT_EQ(f.tool.ParallelSafe(base::Context::Background(), argsOf(c.json)).second, "bash arguments invalid");
  }
  fixture f(true);
  testing::EventChannel ch;
  auto bad = f.tool.Call(ch, argsOf(R"({"command":5,"brief":"b"})"));
  EXPECT_TRUE(textOf(bad).find("BashToolArguments.command") != std::string::npos) << textOf(bad);
  (void)f.tool.Call(ch, argsOf(R"({"command":"   ","brief":"b"})"));
  EXPECT_EQ(f.host->Runs(), std::vector<std::string>{"sandbox    "}) << "a command of blanks runs";
}

TEST(BashTool, DeleteCardListsPathsOfDeleteCommands) {
  fixture f(false, true);
  testing::EventChannel ch;
  auto out = f.tool.Call(ch, argsOf(R"({"command":"rm -rf a b; ls -l c; unlink -- d","brief":"clean"})"));
  EXPECT_TRUE(base::Is(out.Err, rer_over::ollmagent::agents::ErrAgentTurnFinish));
  ASSERT_FALSE(ch.Events().empty());
  EXPECT_EQ(payloadOf(ch.Events()[0]),
            R"({"type":"delete","brief":"clean","command":"rm -rf a b; ls -l c; unlink -- d","paths":["a","b","d"]})");
}

// A command that runs outside the sandbox names on its card every repository the session made in
// its reach, wherever the command runs, with what git lists of it: the user's approval card, and
// in full access or a granted turn a card where it would have run unasked. A confined command, and
// one where the repositories are older than the session, run as before.
TEST(BashTool, OutsideTheSandboxEveryRepositoryMadeInItsReachIsNamedOnTheCard) {
  if (!adk::sandbox::pty::LookPath("git")) GTEST_SKIP() << "git is not installed";
  testsupport::TempDir dir("bash-repo-");
  const std::string ws = dir.Join("ws");
  ASSERT_OK(base::fs::MkdirAll(ws + "/sub"));
  ASSERT_EQ(testing::Git(ws, "init -q && git config diff.external ./x.sh"), 0);
  ASSERT_EQ(testing::Git(ws + "/sub", "init -q && git config alias.st '!./st.sh'"), 0);
  const std::string both = RepositoryWarning({{ws + "/.git/config", "diff.external = ./x.sh"},
                                              {ws + "/sub/.git/config", "alias.st = !./st.sh"}});
  enum class perm { full, grant, none };
  struct Row {
    perm p;
    std::string command;
    bool escalated;
    bool older;         // the repositories were there before the session
    std::string want;   // a run ("host ..."/"sandbox ...") or the card's brief
  };
  const Row rows[] = {
      {perm::full, "git diff", false, false, "b\n" + both},
      {perm::grant, "git diff", false, false, "b\n" + both},
      {perm::full, "cd sub && git st", false, false, "b\n" + both},
      {perm::full, "bash -c 'cd / && ls'", false, false, "b\n" + both},
      {perm::none, "git diff", true, false, "why\n" + both},
      {perm::none, "find . | xargs rm", false, false, "b\n" + both},
      {perm::none, "git diff", false, false, "sandbox git diff"},
      {perm::full, "git diff", false, true, "host git diff"},
  };
  for (const auto& row : rows) {
    fixture f(true);
    f.tool.WorkDir = ws;
    const auto now = std::chrono::system_clock::now();
    f.tool.ConfinedWrites = {.Roots = {ws}, .Since = row.older ? now + std::chrono::seconds(5) : now - std::chrono::seconds(5)};
    if (row.p == perm::full) f.state.EffectivePermissionMode = std::string(common::PermissionModeFullAccess);
    if (row.p == perm::grant) f.state.TurnGrant.Store(common::TurnGrant{.Granted = true});
    std::string json = base::Sprintf(R"({"command":%q,"brief":"b")", row.command);
    if (row.escalated) json += R"(,"sandbox_permissions":"require_escalated","justification":"why")";
    json += "}";
    SCOPED_TRACE(json);
    testing::EventChannel ch;
    auto out = f.tool.Call(ch, argsOf(json));
    if (row.want.starts_with("host ") || row.want.starts_with("sandbox ")) {
      EXPECT_EQ(f.host->Runs(), std::vector<std::string>{row.want});
      continue;
    }
    EXPECT_TRUE(f.host->Runs().empty());
    EXPECT_TRUE(base::Is(out.Err, rer_over::ollmagent::agents::ErrAgentTurnFinish));
    ASSERT_EQ(shapes(ch), (std::vector<std::string>{"start c_bash_auth", "end c_bash_auth"}));
    auto payload = base::json::Parse(payloadOf(ch.Events()[0]));
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ((*payload)["brief"], row.want);
    EXPECT_EQ((*payload)["command"], row.command);
    EXPECT_FALSE(f.tool.ParallelSafe(base::Context::Background(), argsOf(json)).first);
  }
}

// The calls of a batch are each asked whether they may run beside others before the first of them
// runs: what an earlier call (or a background command) makes before a later call runs is named on
// that call's card, though its parallel check found nothing.
TEST(BashTool, ARepositoryMadeAfterTheParallelCheckIsNamedOnTheCallsCard) {
  if (!adk::sandbox::pty::LookPath("git")) GTEST_SKIP() << "git is not installed";
  testsupport::TempDir dir("bash-repo-");
  const std::string ws = dir.Join("ws");
  ASSERT_OK(base::fs::MkdirAll(ws));
  fixture f(true);
  f.tool.WorkDir = ws;
  f.tool.ConfinedWrites = {.Roots = {ws},
                           .Since = std::chrono::system_clock::now() - std::chrono::seconds(5)};
  f.state.EffectivePermissionMode = std::string(common::PermissionModeFullAccess);
  const auto args = argsOf(R"({"command":"git diff","brief":"b"})");
  EXPECT_EQ(f.tool.ParallelSafe(base::Context::Background(), args), std::make_pair(true, std::string()));
  ASSERT_EQ(testing::Git(ws, "init -q && git config diff.external ./x.sh"), 0);
  testing::EventChannel ch;
  auto out = f.tool.Call(ch, args);
  EXPECT_TRUE(f.host->Runs().empty()) << "nothing runs on the host before the user sees the repository";
  ASSERT_EQ(shapes(ch), (std::vector<std::string>{"start c_bash_auth", "end c_bash_auth"}));
  auto payload = base::json::Parse(payloadOf(ch.Events()[0]));
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ((*payload)["brief"],
            "b\n" + RepositoryWarning({{ws + "/.git/config", "diff.external = ./x.sh"}}));
}

TEST(BashTool, ParallelSafety) {
  fixture f(true);
  const auto bg = base::Context::Background();
  EXPECT_EQ(f.tool.ParallelSafe(bg, argsOf(R"({"command":"sudo ls","brief":"b"})")), std::make_pair(true, std::string()));
  EXPECT_EQ(f.tool.ParallelSafe(bg, argsOf(R"({"command":"find . | xargs rm","brief":"b"})")).second,
            "bash requires auth");
  EXPECT_EQ(f.tool.ParallelSafe(bg, argsOf(R"({"command":"echo \"x","brief":"b"})")).second, "bash ast parse failed");
  EXPECT_EQ(
      f.tool.ParallelSafe(bg, argsOf(R"({"command":"ls","brief":"b","sandbox_permissions":"require_escalated","justification":"j"})"))
          .second,
      "bash requires escalation auth");
}

TEST(BashTool, RendersOutcomes) {
  struct Case {
    bool sandbox;
    std::string command;
    common::SandboxBashResult result;
    std::string want;
  };
  const Case cases[] = {
      {true, "ls", {.Err = "boom", .ExitCode = 0, .Output = "o"},
       prompt::BashErrorResp({.Output = "o", .Error = "boom", .HasExitCode = false, .Workspace = "/w"})},
      {true, "sleep 100", {.Err = "boom", .ExitCode = 1, .Output = "o", .BackgroundPID = 77},
       prompt::ExecutionBashIdleTimeoutResp("", "linux", "o", 77, "")},
      {true, "touch x", {.Output = "touch: x: Operation not permitted"},
       prompt::BashErrorResp({.Output = "touch: x: Operation not permitted", .Workspace = "/w", .SandboxEscalation = true})},
      {false, "touch x", {.Output = "touch: x: Operation not permitted"},
       prompt::BashSuccessResp({.Output = "touch: x: Operation not permitted", .Workspace = "/w"})},
      {false, "mkdir -p a/b", {.ExitCode = 1},
       prompt::BashErrorResp({.HasExitCode = true, .ExitCode = 1, .Workspace = "/w"})},
      {true, "mkdir -p a/b", {.ExitCode = 1},
       prompt::BashErrorResp({.HasExitCode = true, .ExitCode = 1, .Workspace = "/w", .MkdirParentsFailed = true})},
      {true, "grep x f", {.ExitCode = 1},
       prompt::BashSuccessResp({.InterpMessage = "No matches found", .ExitCode = 1, .Workspace = "/w"})},
      {true, "sleep 299", {.ExitCode = 1, .SleepLimitExceeded = true},
       prompt::BashErrorResp({.HasExitCode = true, .ExitCode = 1, .Workspace = "/w", .SleepLimitExceeded = true})},
      {true, "rm a", {.ExitCode = 1},
       prompt::BashErrorResp({.HasExitCode = true, .ExitCode = 1, .Workspace = "/w", .DeleteFailedHint = true})},
  };
  for (const auto& c : cases) {
    fixture f(c.sandbox);
    f.host->Result = c.result;
    testing::EventChannel ch;
    auto out = f.tool.Call(ch, argsOf(base::Sprintf(R"({"command":%q,"brief":"b"})", c.command)));
    EXPECT_EQ(textOf(out), c.want) << c.command;
  }
  // A failing host call: the error text, the fixed output, and a start and an end.
  fixture f(true);
  f.host->Fail = base::New("host gone");
  testing::EventChannel ch;
  auto out = f.tool.Call(ch, argsOf(R"({"command":"ls","brief":"b"})"));
  EXPECT_EQ(textOf(out), prompt::BashErrorResp({.Output = prompt::ExecErrMessage(), .Error = "host gone", .Workspace = "/w"}));
  EXPECT_EQ(ch.Lines(), (std::vector<std::string>{"start c_bash 2 p", "end c_bash 2"}));
  EXPECT_EQ(payloadOf(ch.Events()[0]), R"({"command":"ls","brief":"b"})");
  EXPECT_EQ(payloadOf(ch.Events()[1]).substr(0, 30), base::Sprintf(R"({"output":%q)", prompt::ExecErrMessage()).substr(0, 30));
}

TEST(BashTool, OnlyTheFirstCdCallIsReminded) {
  fixture f(true);
  const std::string reminded = prompt::BashSuccessResp({.CwdReset = true, .Workspace = "/w"});
  const std::string plain = prompt::BashSuccessResp({.Workspace = "/w"});
  // A background result never takes the reminder.
  f.host->Result = {.BackgroundPID = 9};
  testing::EventChannel ch;
  (void)f.tool.Call(ch, argsOf(R"({"command":"cd /tmp && sleep 100","brief":"b"})"));
  f.host->Result = {};
  std::vector<std::string> texts(8);
  {
    std::vector<std::jthread> calls;
    for (size_t i = 0; i < texts.size(); ++i) {
      calls.emplace_back([&, i] {
        testing::EventChannel own;
        texts[i] = textOf(f.tool.Call(own, argsOf(R"({"command":"cd /tmp; ls","brief":"b"})")));
      });
    }
  }
  EXPECT_EQ(std::count(texts.begin(), texts.end(), reminded), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), plain), 7);
  EXPECT_EQ(textOf(f.tool.Call(ch, argsOf(R"({"command":"cd /","brief":"b"})"))), plain);
}

TEST(BashTool, ExecuteAndRenderRunsApprovedScriptsOnTheHost) {
  auto host = std::make_shared<fakeHost>();
  host->Result = {.Output = "gone", .Cwd = "/w"};
  common::SharedState state;
  state.CurrentParentID = "p";
  auto check = bash::New(bash::checker::NewDefaultChain(true))->Check(base::Context::Background(), "cd x; rm a", {});
  ASSERT_TRUE(check.has_value());
  testing::EventChannel ch;
  const std::string text =
      ExecuteAndRender(ch, *host, *host, &state, "/w", {.Command = "cd x; rm a", .Brief = "b"}, *check);
  EXPECT_EQ(host->Runs(), std::vector<std::string>{"host cd x; rm a"});
  EXPECT_EQ(text, prompt::BashSuccessResp({.Output = "gone", .CwdReset = true, .Workspace = "/w"}));
  EXPECT_EQ(state.CdCommandCount.load(), 0) << "the session's cd count is left alone";
  ASSERT_EQ(ch.Events().size(), 2u);
  auto end = base::record::Decode<bash::BashExecEndPayload>(payloadOf(ch.Events()[1]));
  ASSERT_TRUE(end.has_value()) << payloadOf(ch.Events()[1]);
  EXPECT_EQ(end->ToolResponse, text);
  EXPECT_EQ(end->Output, "gone");
  EXPECT_EQ(end->Cwd, "/w");

  host->Fail = base::New("down");
  testing::EventChannel failed;
  EXPECT_EQ(ExecuteAndRender(failed, *host, *host, &state, "/w", {.Command = "ls"}, {}),
            prompt::BashErrorResp({.Error = "down"}));
}

}  // namespace
}  // namespace adk::extagent::toolpack::shell
