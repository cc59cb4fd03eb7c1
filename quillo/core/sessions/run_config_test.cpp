#include "quillo/core/sessions/run_config.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace quillo::core::sessions {
namespace {

store::RunPreparation prepared(std::string kind, std::string env, std::string agent = "",
                               std::string snapshot = "") {
  store::RunPreparation p;
  p.Session.ID = "s1";
  p.Session.Type = std::move(kind);
  p.Environment = std::move(env);
  p.ResolvedAgentID = std::move(agent);
  p.WikiSnapshot = std::move(snapshot);
  return p;
}

TEST(SessionRunConfigTest, KindFlagsAndAMissingEnvironment) {
  EXPECT_EQ(*sessionRunConfigFromStore(nullptr), SessionRunConfig{});
  for (const char* env : {"", "null"}) {
    auto plain = sessionRunConfigFromStore(&*std::make_unique<store::RunPreparation>(prepared("tandem_client", env, "a1")));
    ASSERT_OK(plain);
    EXPECT_EQ(*plain, SessionRunConfig{});  // not even the resolved agent
    auto project = sessionRunConfigFromStore(&*std::make_unique<store::RunPreparation>(
        prepared(" tandem_client_project ", env)));
    ASSERT_FALSE(project);
    EXPECT_EQ(project.error().Text(), "project session context is missing");
  }
  struct tc {
    const char* kind;
    bool memoryImport, timer, im;
  };
  const tc kinds[] = {
      {"tandem_memory_import", true, false, false}, {"tandem_timer_client", false, true, false},
      {"tandem_timer_client_project", false, true, false}, {"tandem_im_client", false, false, true},
      {"tandem_group_chat", false, false, true},       {" tandem_im_client", false, false, false},
  };
  for (const auto& k : kinds) {
    auto p = prepared(k.kind, "");
    auto cfg = sessionRunConfigFromStore(&p);
    if (std::string_view(k.kind).find("project") != std::string_view::npos) {
      EXPECT_FALSE(cfg) << k.kind;
      continue;
    }
    ASSERT_OK(cfg) << k.kind;
    EXPECT_EQ(cfg->MemoryImport, k.memoryImport) << k.kind;
    EXPECT_EQ(cfg->DisableTimerTool, k.timer) << k.kind;
    EXPECT_EQ(cfg->IMMode, k.im) << k.kind;
  }
}

TEST(SessionRunConfigTest, TheEnvironmentFillsTheConfiguration) {
  auto p = prepared("tandem_client", R"({
    "work_space_dir":"/w","wiki_mode":true,"memory_enabled":true,
    "skills":{"dir":"/skills","list":[{"name":"a","description":"d","location":"/l","source":"official"}]},
    "memory":{"dir":"/m","is_new":true,"list":[{"name":"n","content":"c"}]},
    "agent_profile":{"agent_id":"ag","name":"N","title":"T","description":"D","instructions":"I","builtin_agent_id":"b"},
    "workspaces":[{"path":"/x","cwd":true}],"unknown":1})",
                    "agent-1", R"({"pages":[{"path":"/p","title":"t","summary":"s","updated":5}],"has_more":true})");
  auto cfg = sessionRunConfigFromStore(&p);
  ASSERT_OK(cfg);
  EXPECT_EQ(cfg->WorkSpaceDir, "/w");
  EXPECT_TRUE(cfg->WikiMode);
  EXPECT_TRUE(cfg->MemoryEnabled);
  EXPECT_TRUE(cfg->SkillsConfigured);
  EXPECT_EQ(cfg->Skills, (SessionSkills{"/skills", {{"a", "d", "/l", "official"}}}));
  EXPECT_EQ(cfg->Memory, (SessionMemory{"/m", true, {{"n", "c"}}}));
  EXPECT_EQ(cfg->AgentProfile, (SessionAgentProfile{"ag", "N", "T", "D", "I", "b"}));
  ASSERT_TRUE(cfg->Project);  // workspaces without a project still make one, without an id
  EXPECT_EQ(cfg->Project->ProjectID, "");
  EXPECT_EQ(cfg->Project->Workspaces, (std::vector<SessionWorkspace>{{"/x", true}}));
  EXPECT_EQ(cfg->ResolvedAgentID, "agent-1");
  ASSERT_TRUE(cfg->WikiSnapshot);
  EXPECT_EQ(cfg->WikiSnapshot->Pages.size(), 1u);
  EXPECT_TRUE(cfg->WikiSnapshot->HasMore);

  // Without a resolved agent, wiki memory goes and the snapshot with it.
  auto noAgent = prepared("tandem_client", R"({"wiki_mode":true,"memory_enabled":true})", " ", R"({"pages":[]})");
  cfg = sessionRunConfigFromStore(&noAgent);
  ASSERT_OK(cfg);
  EXPECT_FALSE(cfg->WikiMode);
  EXPECT_FALSE(cfg->WikiSnapshot);
  EXPECT_TRUE(cfg->MemoryEnabled);
  // memory_enabled absent: off, and no snapshot either.
  auto noMemory = prepared("tandem_client", R"({"wiki_mode":true,"skills":{}})", "a", R"({"pages":[]})");
  cfg = sessionRunConfigFromStore(&noMemory);
  ASSERT_OK(cfg);
  EXPECT_FALSE(cfg->MemoryEnabled);
  EXPECT_TRUE(cfg->WikiMode);
  EXPECT_FALSE(cfg->WikiSnapshot);
  EXPECT_TRUE(cfg->SkillsConfigured);  // an empty skills record counts

  auto badEnv = prepared("tandem_client", "[1");
  EXPECT_TRUE(sessionRunConfigFromStore(&badEnv).error().Text().starts_with("decode store run environment: "));
  auto badSnap = prepared("tandem_client", "{}", "a", R"({"pages":5})");
  EXPECT_TRUE(sessionRunConfigFromStore(&badSnap).error().Text().starts_with("decode store wiki snapshot: "));
}

TEST(SessionRunConfigTest, ProjectWorkspacesAreCheckedAndCleaned) {
  struct tc {
    const char* name;
    std::string projectID;
    std::vector<SessionWorkspace> workspaces;
    std::string workSpaceDir;
    std::string err;  // empty: valid
    std::string wantDir;
  };
  const tc cases[] = {
      {"cleaned, the cwd one is the workspace", " p1 ", {{"/a//b/./c/", false}, {" /d/../e ", true}}, "", "", "/e"},
      {"the workspace directory alone", "p1", {}, " /srv/x ", "", "/srv/x"},
      {"no id", "  ", {{"/a", true}}, "", "project context is missing project_id", ""},
      {"no workspaces", "p1", {}, " ", "project context is missing workspaces", ""},
      {"blank path", "p1", {{"/a", true}, {" ", false}}, "", "project workspace 1 path is empty", ""},
      {"relative path", "p1", {{"/a", true}, {"b", false}}, "", "project workspace 1 path must be absolute: \"b\"", ""},
      {"same path twice", "p1", {{"/a/b/", true}, {"/a/b", false}}, "", "project workspace 1 duplicates path \"/a/b\"", ""},
      {"two cwd", "p1", {{"/a", true}, {"/b", true}}, "", "project workspaces must contain exactly one cwd=true workspace", ""},
      {"no cwd", "p1", {{"/a", false}}, "", "project workspaces must contain exactly one cwd=true workspace", ""},
  };
  for (const auto& c : cases) {
    SessionRunConfig cfg;
    cfg.WorkSpaceDir = c.workSpaceDir;
    cfg.Project = SessionProject{.ProjectID = c.projectID, .Workspaces = c.workspaces};
    auto got = normalizeSessionRunConfig(cfg);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.err) << c.name;
      continue;
    }
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(got->WorkSpaceDir, c.wantDir) << c.name;
    EXPECT_EQ(got->Project->ProjectID, "p1") << c.name;
  }
  SessionRunConfig none;
  EXPECT_EQ(*normalizeSessionRunConfig(none), none);

  // A project kind normalises; an environment without project or workspaces is refused.
  auto project = prepared("tandem_client_project",
                          R"({"project":{"project_id":"p9","name":"P"},"workspaces":[{"path":"/a/","cwd":true}]})");
  auto cfg = sessionRunConfigFromStore(&project);
  ASSERT_OK(cfg);
  EXPECT_EQ(cfg->WorkSpaceDir, "/a");
  auto bare = prepared("tandem_client_project", R"({"work_space_dir":"/a"})");
  EXPECT_EQ(sessionRunConfigFromStore(&bare).error().Text(), "project session context is missing project");
}

TEST(SessionRunConfigTest, OfficialSkillsComeFirstInTheirOrder) {
  const std::vector<SessionSkill> skills = {{"u", "", "", "user"}, {"o1", "", "", "official"}, {"e", "", "", ""},
                                            {"o2", "", "", "official"}};
  std::vector<std::string> names;
  for (const auto& s : SortSessionSkillsOfficialFirst(skills)) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"o1", "o2", "u", "e"}));
  EXPECT_EQ(skills[0].Name, "u");  // the argument is not changed
}

}  // namespace
}  // namespace quillo::core::sessions
