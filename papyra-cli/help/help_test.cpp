#include "papyra-cli/help/help.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fs.h"
#include "papyra-cli/sys/system_testing.h"
#include "testsupport/ok.h"

namespace papyra_cli::help {
namespace {

using testing::Fake;

// A catalog service whose action has operation types that are not property-level.
catalog::ServiceMeta fixtureService() {
  catalog::ServiceMeta s{.Name = "doc", .Title = "夹具", .Desc = "夹具服务", .ToolPrefix = "doc."};
  catalog::ActionMeta a{.Name = "fields",
                        .Tool = "doc.fields",
                        .Title = "域",
                        .Desc = "",
                        .CategoryID = "f",
                        .CategoryTitle = ""};
  a.Params = {
      {.Name = "file_id", .Type = "string", .Required = true, .RequiredGroup = "url|file_id", .Desc = "文件"},
      {.Name = "action", .Type = "string", .Required = true, .Desc = "操作", .Enum = {"query", "delete"}},
      {.Name = "limit", .Type = "integer", .Desc = "条数", .Default = "50"}};
  a.Variants = {{.ID = "query",
                 .AliasCommand = "doc.fields.query",
                 .Brief = "查询域",
                 .FixedParams = {{"action", "query"}},
                 .Params = {{.Name = "file_id", .Type = "string", .Required = true, .Desc = "文件"}},
                 .Examples = {{.Name = "查询", .Input = "{\n  \"file_id\": \"f1\"\n}"}}},
                {.ID = "delete", .Brief = "删除域"}};
  s.Actions = {a};
  return s;
}

std::string golden(const std::string& name, const std::string& got) {
  const std::string path =
      base::fs::Join({QUILLO_TEST_SOURCE_DIR, "papyra-cli/help/testdata", name + ".golden"});
  // PAPYRA_CLI_UPDATE_GOLDEN=1 rewrites the files from what the pages print now.
  if (std::getenv("PAPYRA_CLI_UPDATE_GOLDEN")) {
    EXPECT_OK(base::fs::WriteFile(path, got));
  }
  return base::fs::ReadFile(path).value_or("<missing " + path + ">");
}

TEST(Help, PagesMatchTheirGoldenFiles) {
  Fake shipped;
  shipped.settings.UpgradeDisabled = "1";
  shipped.settings.AuthLoginDisabled = "1";
  shipped.settings.JSAPICommandsEnabled = "";
  Fake test;  // the test program's switches: upgrade, login and the JS-API on
  auto& cat = catalog::Catalog::Shipped();
  const catalog::ServiceMeta* drive = cat.FindService("drive");
  const catalog::ServiceMeta* velo = cat.FindService("velo");
  ASSERT_TRUE(drive && velo);
  const catalog::ServiceMeta fixture = fixtureService();
  struct Page {
    std::string name;
    std::function<void(Fake&)> print;
    Fake* on;
  } pages[] = {
      {"global_shipped", [&](Fake& f) { PrintGlobalHelp(f.s, cat); }, &shipped},
      {"global_test", [&](Fake& f) { PrintGlobalHelp(f.s, cat); }, &test},
      {"auth_shipped", [&](Fake& f) { PrintAuthHelp(f.s); }, &shipped},
      {"auth_test", [&](Fake& f) { PrintAuthHelp(f.s); }, &test},
      {"service_drive", [&](Fake& f) { PrintServiceHelp(f.s, *drive); }, &shipped},
      {"action_search_files",
       [&](Fake& f) { PrintActionHelp(f.s, *drive, *catalog::Catalog::FindAction(*drive, "search-files")); },
       &shipped},
      {"action_bookmarks_content",
       [&](Fake& f) {
         PrintActionHelp(f.s, *velo, *catalog::Catalog::FindAction(*velo, "bookmarks.content"));
       },
       &shipped},
      {"action_fixture", [&](Fake& f) { PrintActionHelp(f.s, fixture, fixture.Actions[0]); }, &test},
      {"variant_fixture",
       [&](Fake& f) { PrintVariantHelp(f.s, fixture, fixture.Actions[0], fixture.Actions[0].Variants[0]); },
       &test},
  };
  for (auto& p : pages) {
    base::StringWriter err;
    p.on->s.Err = &err;
    p.print(*p.on);
    EXPECT_EQ(err.str(), golden(p.name, err.str())) << p.name;
  }
}

}  // namespace
}  // namespace papyra_cli::help
