// Whole-program test of the plan tool where the user's home is the workspace and the data folder is
// the default ~/.quillo: the workspace's .quillo/plans then lies in the data folder, which the
// sandbox keeps read-only with its hidden parts. The plans folder alone is writable there: the plan
// tool saves a plan and reads it back through the session's sandbox, a confined command writes in
// it, and nothing a confined command does (a link in it, a rename or replacement of it) makes the
// plan tool read or write elsewhere in the data folder.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "base/fs.h"
#include "base/json.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "tests/e2e/chat_stream.h"
#include "tests/e2e/scripted_agent_test_support.h"
#include "testsupport/outside_dir.h"

namespace tests::e2e {
namespace {

// scriptedChat answers the model's requests with the bodies queued, in order, and a short answer
// once they are used up.
class scriptedChat {
 public:
  explicit scriptedChat(httplib::Server& srv) {
    srv.Post("/api/public/v1/agent-runtime/chat/completions",
             [this](const httplib::Request& req, httplib::Response& res) {
               std::string body = chatstream::Answer("好的。");
               {
                 std::lock_guard g(mu_);
                 seen_.push_back(req.body);
                 if (!queued_.empty()) {
                   body = std::move(queued_.front());
                   queued_.pop_front();
                 }
               }
               res.set_content(body, "text/event-stream");
             });
  }
  void Queue(std::string body) {
    std::lock_guard g(mu_);
    queued_.push_back(std::move(body));
  }
  std::vector<std::string> Requests() {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::deque<std::string> queued_;
  std::vector<std::string> seen_;
};

class SandboxHomePlansE2ETest : public ScriptedAgentTest {
 protected:
  void SetUp() override {
    const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
    if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
    ScriptedAgentTest::SetUp();
    program_ = "quillo";
    cloud_.Serve(backend_.srv());
    ServeCreditRuns(backend_.srv(), 7300);
    chat_ = std::make_unique<scriptedChat>(backend_.srv());
    backend_.Start();
  }

  // homeLayout is a home each test runs in; linkedData: its ~/.quillo is a link to the user's
  // dotfiles/quillo.
  struct homeLayout {
    std::string name, home;
    bool linkedData = false;
  };
  // useHome makes the layout's home the user's home, in the default layout: the configuration at
  // ~/.quillo/config.json and the data folder ~/.quillo, which holds beside the plans a hidden part
  // (an account's files, with a text that reads as a plan) and a file the sandbox reads but may
  // not write.
  void useHome(const homeLayout& l) {
    const std::string& home = l.home;
    user_ = home;
    env_["HOME"] = home;
    if (l.linkedData) {
      ASSERT_OK(base::fs::MkdirAll(home + "/dotfiles/quillo", 0700));
      ASSERT_OK(base::fs::Symlink("dotfiles/quillo", home + "/.quillo"));
    }
    dataDir_ = home + "/.quillo";
    ASSERT_OK(base::fs::MkdirAll(dataDir_ + "/accounts", 0700));
    ASSERT_OK(base::fs::WriteFile(
        dataDir_ + "/config.json",
        R"({"runtime_api":{"base_url":")" + backend_.URL("") + R"("},"llm":{"backend":{"endpoint":")" +
            backend_.URL("/api/public/v1/agent-runtime/chat/completions") + R"("}}})",
        0600));
    ASSERT_OK(base::fs::WriteFile(dataDir_ + "/accounts/secret.md", std::string(secret), 0600));
    ASSERT_OK(base::fs::WriteFile(dataDir_ + "/kept.txt", "kept\n", 0600));
  }
  // homes are the layouts each test runs in: the home below the host's /tmp (seen through the
  // session's view of it), one outside every temporary folder, and one whose data folder the user
  // keeps elsewhere through a link.
  std::vector<homeLayout> homes() {
    return {
        {.name = "a home below the host's /tmp", .home = home_},
        {.name = "a home outside the temporary folders", .home = outside_.Join("home")},
        {.name = "a home whose ~/.quillo is a link", .home = outside_.Join("linked"), .linkedData = true}};
  }

  static constexpr std::string_view secret =
      "---\nname: secret\noverview: hidden\ntodos:\n  - id: s\n    content: account-secret-marker\n"
      "    status: pending\n---\n\naccount-secret-marker\n";

  std::string startSession(ChildProcess& child) {
    json s = Call(child, nextID_++, "session/start", R"({"workspace_dir":")" + user_ + R"("})");
    EXPECT_TRUE(s.contains("result")) << s;
    return s.contains("result") ? s["result"]["session_id"].get<std::string>() : "";
  }
  // run runs one turn with the agent input's members after the text (e.g. ,"current_mode":"plan")
  // and returns the messages it wrote.
  std::vector<json> run(ChildProcess& child, const std::string& sid, const std::string& text,
                        const std::string& more = "") {
    const size_t before = Messages(child).size();
    json reply = Call(child, nextID_++, "run/start",
                      R"({"session_id":")" + sid + R"(","agent_input":{"text":")" + text + "\"" + more +
                          R"(},"model":{"provider":"quillo","model_name":"pro"}})");
    EXPECT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
    if (!reply.contains("result")) return {};
    const std::string runID = reply["result"]["run_id"];
    EXPECT_TRUE(WaitFor(child, "run.end", Event("run.end", runID))) << child.Stdout();
    auto ms = Messages(child);
    return std::vector<json>(ms.begin() + std::min(before, ms.size()), ms.end());
  }
  // ended is the full content of the first component of that type the messages end, started the
  // payload of the first they start.
  static json component(const std::vector<json>& ms, const std::string& method, const std::string& type,
                        const std::string& field) {
    for (const auto& m : ms)
      if (m.value("method", "") == method && m.contains("params") && m["params"].is_object() &&
          m["params"].value("type", "") == type)
        return m["params"].value(field, json());
    return json();
  }
  static json ended(const std::vector<json>& ms, const std::string& type) {
    return component(ms, "component.end", type, "full_content");
  }
  static json started(const std::vector<json>& ms, const std::string& type) {
    return component(ms, "component.start", type, "payload");
  }
  // plan runs create_plan with the arguments in plan mode and returns the end of its card.
  json plan(ChildProcess& child, const std::string& sid, const json& arguments) {
    chat_->Queue(chatstream::ToolCall("call-" + std::to_string(nextID_), "create_plan",
                                      base::json::Marshal(arguments)));
    return ended(run(child, sid, "计划", R"(,"current_mode":"plan")"), "c_create_plan");
  }
  // bash runs one command through the model's bash tool, confined, and returns its output.
  std::string bash(ChildProcess& child, const std::string& sid, const std::string& command) {
    chat_->Queue(chatstream::ToolCall(
        "call-" + std::to_string(nextID_), "bash",
        base::json::Marshal(json{{"command", command}, {"brief", "try the plans folder"}})));
    const json out = ended(run(child, sid, "运行命令"), "c_bash");
    EXPECT_TRUE(out.is_object()) << out;
    return out.is_object() ? out.value("output", "") : "";
  }
  static bool realFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  rer_over::pkg::httpclient::testing::LocalServer backend_;
  testsupport::OutsideDir outside_{"home-plans"};
  std::string user_;  // the user's home of the layout
  std::unique_ptr<scriptedChat> chat_;
  int nextID_ = 2;
};

TEST_F(SandboxHomePlansE2ETest, ThePlanToolKeepsItsPlansInTheDataFolderAndNothingElseOfIt) {
  for (const auto& l : homes()) {
    SCOPED_TRACE(l.name);
    const std::string& home = l.home;
    useHome(l);
    auto child = Start();
    const std::string sid = startSession(*child);
    ASSERT_FALSE(sid.empty());
    const std::string plans = home + "/.quillo/plans";

    // The plan is saved where the workspace's plans go, and an edit reads it back and saves it again.
    json saved = plan(*child, sid,
                      {{"action", "submit"},
                       {"name", "Home plan"},
                       {"overview", "先做一步。"},
                       {"plan", "## 步骤\n\n1. step one\n"},
                       {"todos", json::array({{{"id", "a"}, {"content", "step one"}}})}});
    ASSERT_TRUE(saved.is_object()) << child->Stdout();
    EXPECT_FALSE(saved.contains("err")) << saved;
    EXPECT_EQ(saved.value("plan_path", ""), plans + "/home-plan.md");
    EXPECT_EQ(base::fs::ReadFile(plans + "/home-plan.md").value_or(""),
              "---\nname: Home plan\noverview: 先做一步。\ntodos:\n  - id: a\n    content: step one\n"
              "    status: pending\n---\n\n## 步骤\n\n1. step one\n");
    json edited = plan(*child, sid,
                       {{"action", "edit"},
                        {"name", "Home plan"},
                        {"edits", json::array({{{"find", "1. step one"}, {"replace", "1. step two"}}})}});
    EXPECT_FALSE(edited.contains("err")) << edited;
    EXPECT_NE(base::fs::ReadFile(plans + "/home-plan.md").value_or("").find("1. step two"),
              std::string::npos);
    ASSERT_TRUE(realFolder(plans));
    // The user builds the plan: the server reads its list back from the file.
    const std::string review =
        R"(,"plan_review":{"action":"build","plan_path":")" + plans + "/home-plan.md\"}";
    const json todos = started(run(*child, sid, "", review), "c_todo");
    EXPECT_EQ(todos.value("todos", json()),
              json::array({{{"id", "a"}, {"content", "step one"}, {"status", "pending"}}}))
        << child->Stdout();

    // A confined command writes in the plans folder, and in nothing else of the data folder: it
    // cannot write beside it, read its hidden parts, rename the folder or put a link in its place.
    // It may leave links in it, which lead the plan tool nowhere the sandbox cannot go.
    const std::string out = bash(*child, sid,
                                 "cd ~/.quillo; "
                                 "echo mine > plans/by-command.md && echo wrote; "
                                 "{ echo x > kept.txt; } 2>/dev/null && echo kept-written; "
                                 "{ echo x > beside.txt; } 2>/dev/null && echo beside-written; "
                                 "cat accounts/secret.md 2>/dev/null; "
                                 "mv -T plans plans-away 2>/dev/null && echo renamed; "
                                 "ln -s accounts plans-link 2>/dev/null && echo linked; "
                                 "mv -T plans-link plans 2>/dev/null && echo replaced; "
                                 "ln -s ../accounts/secret.md plans/peek.md && "
                                 "ln -s ../accounts/planted.md plans/leak.md && echo planted");
    EXPECT_EQ(out, "wrote\nplanted");
    EXPECT_EQ(base::fs::ReadFile(plans + "/by-command.md").value_or(""), "mine\n");
    EXPECT_EQ(base::fs::ReadFile(home + "/.quillo/kept.txt").value_or(""), "kept\n");
    for (const char* name : {"beside.txt", "plans-away", "plans-link"})
      EXPECT_FALSE(base::fs::Exists(home + "/.quillo/" + name)) << name;
    EXPECT_TRUE(realFolder(plans));

    // The plan tool follows the links as the sandbox does: the hidden file is neither read back nor
    // written, and the plan of the other link stays in the plans folder if it is saved at all.
    json peeked = plan(*child, sid, {{"action", "edit"}, {"name", "peek"}, {"overview", "再看。"}});
    EXPECT_TRUE(peeked.contains("err")) << peeked;
    (void)run(*child, sid, "", R"(,"plan_review":{"action":"build","plan_path":")" + plans + "/peek.md\"}");
    EXPECT_EQ(child->Stdout().find("account-secret-marker"), std::string::npos);
    for (const auto& request : chat_->Requests())
      EXPECT_EQ(request.find("account-secret-marker"), std::string::npos);
    json leaked =
        plan(*child, sid,
             {{"action", "submit"}, {"name", "leak"}, {"overview", "写。"}, {"plan", "leak-marker\n"}});
    struct stat st {};
    EXPECT_TRUE(leaked.contains("err") ||
                (::lstat((plans + "/leak.md").c_str(), &st) == 0 && S_ISREG(st.st_mode)))
        << leaked;
    EXPECT_FALSE(base::fs::Exists(home + "/.quillo/accounts/planted.md"));
    EXPECT_EQ(base::fs::ReadFile(home + "/.quillo/accounts/secret.md").value_or(""), secret);
    EXPECT_TRUE(realFolder(plans));

    child->CloseStdin();
    EXPECT_EQ(child->Wait().exitCode, 0);
  }
}

// A link standing at ~/.quillo/plans when the session starts is no folder the server opens: the
// plan tool cannot save through it into the data folder's hidden part, and the session's commands
// still run.
TEST_F(SandboxHomePlansE2ETest, ALinkInThePlansFoldersPlaceIsNotOpened) {
  for (const auto& l : homes()) {
    SCOPED_TRACE(l.name);
    const std::string& home = l.home;
    useHome(l);
    ASSERT_OK(base::fs::Symlink("accounts", home + "/.quillo/plans"));
    auto child = Start();
    const std::string sid = startSession(*child);
    ASSERT_FALSE(sid.empty());
    json saved =
        plan(*child, sid, {{"action", "submit"}, {"name", "planted"}, {"overview", "写。"}, {"plan", "x\n"}});
    EXPECT_TRUE(saved.contains("err")) << saved;
    EXPECT_FALSE(base::fs::Exists(home + "/.quillo/accounts/planted.md"));
    EXPECT_EQ(
        bash(*child, sid, "echo ran; { echo x > ~/.quillo/plans/by-command.md; } 2>/dev/null && echo wrote"),
        "ran");
    EXPECT_FALSE(base::fs::Exists(home + "/.quillo/accounts/by-command.md"));
    child->CloseStdin();
    EXPECT_EQ(child->Wait().exitCode, 0);
  }
}

}  // namespace
}  // namespace tests::e2e
