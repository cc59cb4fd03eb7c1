#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adk/extagent/installer.h"
#include "rer-over/ollmagent/agents/agents_testing.h"
#include "testsupport/ok.h"

namespace adk::extagent {
namespace {

namespace agents = rer_over::ollmagent::agents;

std::vector<agents::ToolPtr> toolsNamed(const std::vector<std::string>& names) {
  std::vector<agents::ToolPtr> out;
  for (const auto& n : names) out.push_back(agents::testing::TextTool(n, "x"));
  return out;
}

std::string policyNames(const std::vector<agents::ToolPtr>& tools) {
  std::string out;
  for (const auto& t : tools) out += (out.empty() ? "" : ",") + t->Signature().Name;
  return out;
}

TEST(ToolPolicy, KeepsAllowedToolsInInstalledOrder) {
  using Allowed = std::optional<std::vector<std::string>>;
  struct Case {
    std::string name;
    std::vector<std::string> installed;
    std::optional<ToolPolicy> policy;
    std::string wantTools;  // after success
    std::string wantErr;
  };
  const Case cases[] = {
      {"absent policy keeps every tool", {"b", "a"}, std::nullopt, "b,a", ""},
      {"absent allow-list", {"b", "a"}, ToolPolicy{.RequiredTools = {"a"}}, "b,a", ""},
      {"allow-list keeps the listed, in installed order",
       {"c", "b", "a"},
       ToolPolicy{.AllowedTools = Allowed({{"a", "c"}})},
       "c,a",
       ""},
      {"empty allow-list keeps none",
       {"a", "b"},
       ToolPolicy{.AllowedTools = Allowed(std::vector<std::string>{})},
       "",
       ""},
      {"empty allow-list with a required tool",
       {"a"},
       ToolPolicy{.AllowedTools = Allowed(std::vector<std::string>{}), .RequiredTools = {"a"}},
       "",
       R"(extagent: required tool "a" is unavailable or excluded)"},
      {"duplicates outside the allow-list are dropped",
       {"x", "x"},
       ToolPolicy{.AllowedTools = Allowed({{"y"}})},
       "",
       ""},
      {"duplicate name", {"x", "y", "x"}, std::nullopt, "", R"(extagent: duplicate or empty tool name "x")"},
      {"trailing blank", {"x "}, std::nullopt, "", R"(extagent: duplicate or empty tool name "x ")"},
      {"empty name", {""}, std::nullopt, "", R"(extagent: duplicate or empty tool name "")"},
      {"padded allowed name",
       {"a"},
       ToolPolicy{.AllowedTools = Allowed({{" b"}})},
       "",
       R"(extagent: invalid allowed tool name " b")"},
      {"empty allowed name",
       {"a"},
       ToolPolicy{.AllowedTools = Allowed({{"a", ""}})},
       "",
       R"(extagent: invalid allowed tool name "")"},
      {"required but not allowed",
       {"a", "b"},
       ToolPolicy{.AllowedTools = Allowed({{"a"}}), .RequiredTools = {"a", "b"}},
       "",
       R"(extagent: required tool "b" is unavailable or excluded)"},
      {"required and missing",
       {"a"},
       ToolPolicy{.RequiredTools = {"zz"}},
       "",
       R"(extagent: required tool "zz" is unavailable or excluded)"},
  };
  for (const auto& c : cases) {
    Resources res;
    res.Tools = toolsNamed(c.installed);
    const auto before = res.Tools;
    base::Error err = res.ApplyToolPolicy(c.policy ? &*c.policy : nullptr);
    if (c.wantErr.empty()) {
      EXPECT_OK(err) << c.name;
      EXPECT_EQ(policyNames(res.Tools), c.wantTools) << c.name;
      std::string signed_;
      for (const auto& f : res.Signatures) signed_ += (signed_.empty() ? "" : ",") + f.Name;
      EXPECT_EQ(signed_, c.wantTools) << c.name << ": a signature for each kept tool, in order";
    } else {
      EXPECT_EQ(err.Text(), c.wantErr) << c.name;
      EXPECT_EQ(res.Tools, before) << c.name << ": tools stay as they were on an error";
      EXPECT_TRUE(res.Signatures.empty()) << c.name;
    }
  }
}

TEST(ToolPolicy, MissingToolsAndInstallationErrors) {
  Resources res;
  res.Tools = {agents::testing::TextTool("a", "x"), nullptr};
  const ToolPolicy onlyB{.AllowedTools = std::vector<std::string>{"b"}};
  EXPECT_EQ(res.ApplyToolPolicy(&onlyB).Text(), "extagent: nil installed tool")
      << "a missing tool fails before the allow-list is looked at";

  res.Tools = toolsNamed({"a"});
  res.Errors = {base::New("extension factory 1 is nil"), base::New("multiple context policies")};
  const ToolPolicy strict{.FailOnInstallErrors = true};
  auto err = res.ApplyToolPolicy(&strict);
  EXPECT_EQ(err.Text(),
            "extagent: extension installation failed: extension factory 1 is nil\nmultiple context policies");
  EXPECT_TRUE(base::Is(err, res.Errors[1]));
  EXPECT_OK(res.ApplyToolPolicy(nullptr)) << "without the flag recorded errors are not the policy's concern";
}

}  // namespace
}  // namespace adk::extagent
