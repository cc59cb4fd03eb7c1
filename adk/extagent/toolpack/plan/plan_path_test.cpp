#include "adk/extagent/toolpack/plan/plan_path.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "testsupport/scoped_env.h"

namespace adk::extagent::toolpack::plan {
namespace {

TEST(PlanPathForName, StemsAndJoinsUnderThePlansFolder) {
  base::FakeClock clock;
  const struct {
    std::string workDir, name, want;
  } cases[] = {
      {"/w", "My Plan", "/w/.quillo/plans/my-plan.md"},
      {"/w/", "  a - ! - b  ", "/w/.quillo/plans/a-b.md"},
      {"/w", "a!b", "/w/.quillo/plans/ab.md"},
      {"/w", "--x\u3000\u3000y--", "/w/.quillo/plans/x-y.md"},
      {"/w", "发布 计划 v2", "/w/.quillo/plans/发布-计划-v2.md"},
      {"/w", "../../etc/passwd", "/w/.quillo/plans/etcpasswd.md"},
      {"/w", "Ünïcode_and.dots", "/w/.quillo/plans/ncodeanddots.md"},
      {"/w/./sub/../x", "p", "/w/x/.quillo/plans/p.md"},
      {"", "p", ".quillo/plans/p.md"},
      {"/w", "Q3 路线图 / Draft_v2", "/w/.quillo/plans/q3-路线图-draftv2.md"},
      {"/w", "API 设计 v2.0", "/w/.quillo/plans/api-设计-v20.md"},
      {"/w", "Hello--World", "/w/.quillo/plans/hello-world.md"},
      {"/w", "Café au lait", "/w/.quillo/plans/caf-au-lait.md"},
      {"/w", "日本語テスト", "/w/.quillo/plans/日本語.md"},
      {"/w", "数据迁移：第1阶段", "/w/.quillo/plans/数据迁移第1阶段.md"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlanPathForName(c.workDir, c.name, clock), c.want) << c.name;
  }
}

TEST(PlanPathForName, NameWithoutStemTakesTheLocalTime) {
  testsupport::ScopedTimeZone tz("UTC");
  base::FakeClock clock;
  clock.Set(base::ParseRFC3339("2026-03-04T09:30:59Z").value());
  EXPECT_EQ(PlanPathForName("/w", "!!! ???", clock), "/w/.quillo/plans/plan-0930.md");
  EXPECT_EQ(PlanPathForName("/w", "", clock), "/w/.quillo/plans/plan-0930.md");
}

}  // namespace
}  // namespace adk::extagent::toolpack::plan
