// The manage_skills operation over the sandbox's skill manager, on skill folders on disk.
#include <gtest/gtest.h>

#include <thread>

#include "adk/sandbox/exec/skill_manager.h"
#include "base/fs.h"
#include "quillo/core/agent/local_operator_testing.h"
#include "quillo/core/agent/local_runtime.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::agent::testing {
namespace {

void writeSkillFolder(const std::string& dir, std::string_view name, std::string_view description = "does things") {
  ASSERT_OK(base::fs::MkdirAll(dir, 0755));
  ASSERT_OK(base::fs::WriteFile(dir + "/SKILL.md",
                                "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\n"));
}

std::string linkOf(const std::string& path) { return base::fs::Readlink(path).value_or(""); }

class LocalOperatorSkillsTest : public operatorFixture {
 protected:
  LocalOperatorSkillsTest() {
    env.Set("HOME", tmp.Join("home"));
    env.Set("XDG_DATA_HOME", std::nullopt);
    env.Set("SKILL_INSPECT_ENABLED", std::nullopt);
    writeSkillFolder(builtin + "/pdf", "pdf");
    writeSkillFolder(builtin + "/xlsx", "xlsx");
    writeSkillFolder(official + "/docx", "docx");
    writeSkillFolder(user + "/pdf", "pdf", "the user's pdf");
    writeSkillFolder(user + "/my-notes", "Notes-Helper");
    build({});
  }
  // build makes the executor over the folders and the operator over it; enabled is what the
  // client answers (nothing: it keeps no list).
  void build(std::optional<std::vector<std::string>> enabledNames) {
    enabled = std::move(enabledNames);
    exec = adk::sandbox::exec::NewSkillExecutorWithCoordinator(
        {.TargetDir = target,
         .UserDir = user,
         .OfficialDir = official,
         .BuiltinDir = builtin,
         .InspectRunner = [](const base::Context&, const std::string& path) -> base::Result<adk::sandbox::exec::SkillInspectVerdict> {
           if (path == "bad") return std::unexpected(base::New("scanner down"));
           return adk::sandbox::exec::SkillInspectVerdict{.RiskScore = 60, .Recommendation = "DO_NOT_INSTALL",
                                                          .RawReport = R"({"risk_score":60,"safe_to_install":true})"};
         },
         .Log = [this](std::string_view l) { log.Print(l); }},
        coordinator);
    ASSERT_OK(exec->InitializeOnce());
    Rebuild([this](LocalOperatorOptions& o) {
      o.Skills = SandboxSkillExecutor(exec);
      o.SkillList = [this](const base::Context&, const std::string&,
                           const std::string&) -> base::Result<std::optional<std::vector<std::string>>> { return enabled; };
    });
  }
  json skills(json payload) { return Map("manage_skills", OpValue(std::move(payload))); }
  // names lists "dir_name:source" of a list answer.
  std::vector<std::string> names(const json& answer) {
    std::vector<std::string> out;
    EXPECT_EQ(answer.value("err", "?"), "") << answer;
    for (const auto& s : answer.value("skills", json::array())) {
      out.push_back(s.value("dir_name", "") + ":" + s.value("source", ""));
    }
    return out;
  }

  testsupport::ScopedEnvSet env;
  testsupport::TempDir tmp;
  const std::string target = tmp.Join("target"), user = tmp.Join("user"), official = tmp.Join("official"),
                    builtin = tmp.Join("builtin");
  std::shared_ptr<adk::sandbox::exec::SkillInitializationCoordinator> coordinator =
      std::make_shared<adk::sandbox::exec::SkillInitializationCoordinator>();
  std::shared_ptr<adk::sandbox::exec::SkillExecutor> exec;
  std::optional<std::vector<std::string>> enabled;
};

TEST_F(LocalOperatorSkillsTest, ListShowsEverySkillWithoutAListAndOnlyBuiltinOnesWithAnEmptyOne) {
  json all = skills({{"action", "list"}});
  EXPECT_EQ(names(all), (std::vector<std::string>{"docx:official", "my-notes:user", "pdf:user", "xlsx:builtin"}));
  EXPECT_EQ(all["skills"][1], (json{{"name", "Notes-Helper"},
                                    {"dir_name", "my-notes"},
                                    {"description", "does things"},
                                    {"source", "user"},
                                    {"location", target + "/my-notes/SKILL.md"}}));
  build(std::vector<std::string>{});
  EXPECT_EQ(names(skills({{"action", "list"}})), std::vector<std::string>{"xlsx:builtin"});
}

TEST_F(LocalOperatorSkillsTest, AnEnabledUserSkillMissingFromTheTargetIsLinkedByItsName) {
  ASSERT_OK(base::fs::Remove(target + "/my-notes"));
  build(std::vector<std::string>{"Notes-Helper", "docx", "../user/pdf"});
  EXPECT_EQ(names(skills({{"action", "list"}})),
            (std::vector<std::string>{"docx:official", "xlsx:builtin", "my-notes:user"}));
  EXPECT_EQ(linkOf(target + "/my-notes"), user + "/my-notes");
  EXPECT_FALSE(base::fs::Lstat(tmp.Join("user/pdf/pdf"))) << "an enabled name is no path";
}

TEST_F(LocalOperatorSkillsTest, InstallCopiesFromElsewhereAndMovesOutOfTheTargetFolder) {
  writeSkillFolder(tmp.Join("downloads/chart"), "chart");
  json r = skills({{"action", "install"}, {"path", tmp.Join("downloads/chart/")}});
  EXPECT_EQ(r, (json{{"err", ""}, {"results", {{{"name", "chart"}, {"dir_name", "chart"}, {"status", "installed"}}}}}));
  EXPECT_TRUE(base::fs::Exists(tmp.Join("downloads/chart/SKILL.md"))) << "a copy";
  EXPECT_TRUE(base::fs::Stat(user + "/chart")->IsDir());
  EXPECT_EQ(linkOf(target + "/chart"), user + "/chart");

  writeSkillFolder(target + "/drafted", "drafted");
  r = skills({{"action", "install"}, {"path", target + "/drafted"}});
  EXPECT_EQ(r["results"][0]["status"], "installed") << r;
  EXPECT_EQ(linkOf(target + "/drafted"), user + "/drafted") << "moved, and a link in its place";
  EXPECT_TRUE(base::fs::Stat(user + "/drafted/SKILL.md"));
}

TEST_F(LocalOperatorSkillsTest, InstallOfAnInstalledSkillIsAlreadyInstalledOrDisabled) {
  build(std::vector<std::string>{"Notes-Helper"});
  ASSERT_OK(base::fs::Remove(target + "/my-notes"));
  json r = skills({{"action", "install"}, {"path", user + "/my-notes"}});
  EXPECT_EQ(r, (json{{"err", ""},
                     {"results", {{{"name", "Notes-Helper"}, {"dir_name", "my-notes"}, {"status", "already_installed"}}}}}));
  EXPECT_EQ(linkOf(target + "/my-notes"), user + "/my-notes");
  EXPECT_FALSE(base::fs::Exists(tmp.Join("home/.local/share/Trash/files/my-notes"))) << "no copy, nothing trashed";

  writeSkillFolder(tmp.Join("new/pdf"), "pdf", "newer");
  r = skills({{"action", "install"}, {"path", tmp.Join("new/pdf")}});
  EXPECT_EQ(r["results"][0], (json{{"name", "pdf"},
                                   {"dir_name", "pdf"},
                                   {"status", "disabled"},
                                   {"error", "skill \"pdf\" is disabled in Desktop settings; enable it first before installing"}}));
  EXPECT_EQ(base::fs::ReadFile(user + "/pdf/SKILL.md").value_or("").find("newer"), std::string::npos);
}

TEST_F(LocalOperatorSkillsTest, InstallReplacesAnOlderVersionThroughTheTrash) {
  writeSkillFolder(tmp.Join("new/pdf"), "pdf", "newer");
  json r = skills({{"action", "install"}, {"path", tmp.Join("new/pdf")}});
  EXPECT_EQ(r["results"][0]["status"], "installed") << r;
  EXPECT_NE(base::fs::ReadFile(user + "/pdf/SKILL.md").value_or("").find("newer"), std::string::npos);
  EXPECT_NE(base::fs::ReadFile(tmp.Join("home/.local/share/Trash/files/pdf/SKILL.md")).value_or("").find("the user's pdf"),
            std::string::npos);
}

TEST_F(LocalOperatorSkillsTest, InstallRefusals) {
  std::string twentyTwo;
  for (int i = 0; i < 22; ++i) twentyTwo += "文";
  writeSkillFolder(tmp.Join("long"), twentyTwo);
  ASSERT_OK(base::fs::WriteFile(tmp.Join("file.md"), "x"));
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("empty"), 0755));
  struct Case {
    json payload;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{{"action", "install"}}, "path is required for install action"},
      {{{"action", "install"}, {"path", 5}}, "path is required for install action"},
      {{{"action", "install"}, {"path", tmp.Join("long")}}, "SKILL.md name 过长（66 字符），最大 64 字符"},
      {{{"action", "install"}, {"path", tmp.Join("file.md")}}, "source path must be a directory"},
      {{{"action", "install"}, {"path", tmp.Join("none")}},
       "source path does not exist: stat " + tmp.Join("none") + ": no such file or directory"},
      {{{"action", "install"}, {"path", tmp.Join("empty")}},
       "invalid skill directory (missing SKILL.md): read SKILL.md: open " + tmp.Join("empty/SKILL.md") +
           ": no such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(skills(c.payload), (json{{"err", c.err}})) << c.payload;
}

TEST_F(LocalOperatorSkillsTest, UninstallRemovesOnlyUserSkillsAndRestoresAShadowedOne) {
  EXPECT_EQ(linkOf(target + "/pdf"), user + "/pdf");
  json r = skills({{"action", "uninstall"}, {"names", {" pdf ", 3, "", "../x", "xlsx"}}});
  EXPECT_EQ(r, (json{{"err", ""},
                     {"results",
                      {{{"name", "pdf"}, {"dir_name", "pdf"}, {"status", "deleted"}},
                       {{"name", "../x"}, {"dir_name", "../x"}, {"status", "failed"}, {"error", "invalid skill name: ../x"}},
                       {{"name", "xlsx"},
                        {"dir_name", "xlsx"},
                        {"status", "failed"},
                        {"error", "技能 \"xlsx\" 不是用户技能，无法卸载"}}}}}));
  EXPECT_EQ(linkOf(target + "/pdf"), builtin + "/pdf") << "the built-in pdf stands again";
  EXPECT_TRUE(base::fs::Exists(tmp.Join("home/.local/share/Trash/files/pdf/SKILL.md")));
  // By its front matter name.
  r = skills({{"action", "uninstall"}, {"names", {"Notes-Helper"}}});
  EXPECT_EQ(r["results"][0], (json{{"name", "Notes-Helper"}, {"dir_name", "my-notes"}, {"status", "deleted"}}));
  EXPECT_FALSE(base::fs::Lstat(target + "/my-notes"));
}

TEST_F(LocalOperatorSkillsTest, ActionsAreComparedExactly) {
  struct Case {
    json payload;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{{"action", "LIST"}}, "unsupported action: LIST, supported: list/install/uninstall/inspect"},
      {{{"action", " list"}}, "unsupported action:  list, supported: list/install/uninstall/inspect"},
      {json::object(), "unsupported action: , supported: list/install/uninstall/inspect"},
      {{{"action", "delete"}}, "action 'delete' is deprecated in skill v3, use list/install/uninstall/inspect instead"},
      {{{"action", "upload"}}, "action 'upload' is deprecated in skill v3, use list/install/uninstall/inspect instead"},
      {{{"action", "uninstall"}, {"names", {" ", 1}}}, "names is required for uninstall"},
      {{{"action", "uninstall"}, {"names", "pdf"}}, "names is required for uninstall"},
      {{{"action", "inspect"}, {"path", "  "}}, "path is required for inspect"},
      {{{"action", "inspect"}, {"path", "bad"}}, "skill inspect failed: scanner down"},
  };
  for (const auto& c : cases) EXPECT_EQ(skills(c.payload), (json{{"err", c.err}})) << c.payload;
}

TEST_F(LocalOperatorSkillsTest, InspectAnswersWithTheReportUnlessSwitchedOff) {
  EXPECT_EQ(skills({{"action", "inspect"}, {"path", "p"}}),
            (json{{"err", ""}, {"risk_score", 60}, {"safe_to_install", false}, {"scan_mode", ""}}));
  testsupport::ScopedEnv off("SKILL_INSPECT_ENABLED", "off");
  EXPECT_EQ(skills({{"action", "inspect"}, {"path", "p"}}), (json{{"err", "skill inspect disabled"}}));
}

TEST_F(LocalOperatorSkillsTest, TheTypedCallIsTheSameOperation) {
  auto got = adk::extagent::common::Run<adk::extagent::common::ManageSkillsOp>(op->Skills(), base::Context::Background(),
                                                                               {.Action = "list"});
  ASSERT_OK(got);
  ASSERT_TRUE(got->Skills);
  EXPECT_EQ(got->Skills->size(), 4u);
  EXPECT_NE(LogLine(1).find("manage_skills"), std::string::npos) << LogLine(1);
}

TEST_F(LocalOperatorSkillsTest, ConcurrentActionsKeepTheFoldersWhole) {
  for (int i = 0; i < 6; ++i) writeSkillFolder(tmp.Join("src/s" + std::to_string(i)), "s" + std::to_string(i));
  std::vector<std::thread> workers;
  for (int i = 0; i < 6; ++i) {
    workers.emplace_back([this, i] {
      const std::string name = "s" + std::to_string(i);
      for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(skills({{"action", "install"}, {"path", tmp.Join("src/" + name)}})["results"][0]["status"], "installed");
        EXPECT_EQ(skills({{"action", "list"}}).value("err", "?"), "");
        if (round < 2) {
          EXPECT_EQ(skills({{"action", "uninstall"}, {"names", {name}}})["results"][0]["status"], "deleted");
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  std::vector<std::string> got = names(skills({{"action", "list"}}));
  EXPECT_EQ(got, (std::vector<std::string>{"docx:official", "my-notes:user", "pdf:user", "s0:user", "s1:user", "s2:user",
                                           "s3:user", "s4:user", "s5:user", "xlsx:builtin"}));
}

}  // namespace
}  // namespace quillo::core::agent::testing
