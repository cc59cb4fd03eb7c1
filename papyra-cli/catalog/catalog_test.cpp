#include "papyra-cli/catalog/catalog.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/strings.h"
#include "testsupport/ok.h"

namespace papyra_cli::catalog {
namespace {

TEST(ShippedCatalog, HoldsTheTenServicesAndTheirActions) {
  Catalog& c = Catalog::Shipped();
  struct Want {
    std::string name;
    int actions;
    std::map<std::string, int> categories;
  } want[] = {
      {"drive",
       52,
       {{"create_and_upload", 8},
        {"comment", 3},
        {"versions", 2},
        {"read_and_download", 6},
        {"organize", 5},
        {"share", 10},
        {"search", 2},
        {"label", 8},
        {"star", 3},
        {"recent_and_recycle", 3},
        {"doclib", 2}}},
      {"sheet",
       49,
       {{"worksheet", 6},
        {"data", 22},
        {"protection_ranges", 4},
        {"data_validations", 4},
        {"conditional_format", 4},
        {"float_images", 5},
        {"filters", 4}}},
      {"otl", 6, {{"content_io", 2}, {"block_ops", 4}}},
      {"dbsheet",
       69,
       {{"data_table", 7},
        {"view", 5},
        {"field", 3},
        {"record", 7},
        {"webhook", 3},
        {"share", 7},
        {"parent_child", 6},
        {"form", 4},
        {"dashboard", 12},
        {"permission", 6},
        {"innerdoc_block", 9}}},
      {"form", 4, {{"draft_management", 3}, {"form_query", 1}}},
      {"vshow",
       126,
       {{"slide", 1},
        {"theme", 4},
        {"export", 2},
        {"master_properties_theme", 8},
        {"master_properties_content", 6},
        {"presentation_properties_file", 8},
        {"presentation_properties_display", 7},
        {"presentation_sections", 6},
        {"presentation_tags", 3},
        {"shape_charts_layout", 6},
        {"shape_charts_data", 3},
        {"shape_items_core", 5},
        {"shape_items_group", 9},
        {"shape_items_insert", 5},
        {"shape_tables", 8},
        {"shape_tags", 3},
        {"shape_texts", 6},
        {"shape_webshapes", 1},
        {"slide_animations", 7},
        {"slide_comments", 5},
        {"slide_items_slide", 9},
        {"slide_items_structure", 7},
        {"slide_notes", 4},
        {"slide_tags", 3}}},
      {"zavad", 1, {{"generate", 1}}},
      {"velo",
       287,
       {{"export", 3},
        {"create", 1},
        {"bookmarks", 8},
        {"breaks", 1},
        {"captions", 2},
        {"comments", 13},
        {"content_controls", 16},
        {"fields", 8},
        {"footnote_endnotes", 15},
        {"formulas", 1},
        {"header_footers", 20},
        {"headings", 5},
        {"hyperlinks", 6},
        {"images", 17},
        {"indexes", 1},
        {"lists", 9},
        {"ole", 2},
        {"protection", 3},
        {"references", 1},
        {"revisions", 9},
        {"sections", 13},
        {"shapes", 31},
        {"styles", 3},
        {"tables", 48},
        {"texts", 38},
        {"tocs", 7},
        {"watermarks", 5},
        {"xmls", 1}}},
      {"pdf", 11, {{"inspect", 1}, {"split_and_merge", 5}, {"convert", 2}, {"translate", 3}}},
      {"pwiki", 9, {{"space", 5}, {"item", 4}}},
  };
  ASSERT_EQ(c.Services().size(), 10u);
  std::set<std::string> tools;
  int variants = 0, actionsWithVariants = 0, emptyDesc = 0;
  for (size_t i = 0; i < 10; ++i) {
    const auto& w = want[i];
    const ServiceMeta* s = c.FindService(w.name);
    ASSERT_NE(s, nullptr) << w.name;
    EXPECT_EQ(&c.Services()[i], s) << "catalog order";
    EXPECT_EQ(s->ActionCount, w.actions) << w.name;
    ASSERT_EQ(static_cast<int>(s->Actions.size()), w.actions) << w.name;
    std::map<std::string, int> cats;
    std::set<std::string> names;
    for (const auto& a : s->Actions) {
      ++cats[a.CategoryID];
      EXPECT_FALSE(a.CategoryTitle.empty()) << a.Name;
      EXPECT_EQ(a.Tool, s->ToolPrefix + base::ReplaceAll(a.Name, "-", "_")) << a.Name;
      EXPECT_TRUE(tools.insert(a.Tool).second) << "tool names are unique: " << a.Tool;
      EXPECT_TRUE(names.insert(base::ReplaceAll(a.Name, "_", "-")).second) << a.Name;
      EXPECT_FALSE(a.Params.empty()) << a.Name;
      emptyDesc += a.Desc.empty();
      if (!a.Variants.empty()) {
        ++actionsWithVariants;
        variants += static_cast<int>(a.Variants.size());
        EXPECT_TRUE(IsPropertyLevelAction(s, &a)) << a.Name;
        for (const auto& v : a.Variants) {
          EXPECT_FALSE(v.Brief.empty()) << a.Name << " " << v.ID;
          EXPECT_TRUE(v.AliasCommand.empty());
        }
      }
    }
    if (!w.categories.empty()) {
      EXPECT_EQ(cats, w.categories) << w.name;
    }
  }
  EXPECT_EQ(variants, 178);
  EXPECT_EQ(actionsWithVariants, 79);
  EXPECT_EQ(emptyDesc, 32);
  EXPECT_EQ(c.Services()[0].ToolPrefix, "");
  EXPECT_EQ(c.Services()[4].ToolPrefix, "form.lite.");
  EXPECT_FALSE(c.LookupVariantAlias("velo.bookmarks.content").has_value())
      << "no shipped variant has an alias";
}

TEST(ShippedCatalog, TheTwoActionsGivenInFull) {
  Catalog& c = Catalog::Shipped();
  const ServiceMeta* drive = c.FindService("drive");
  ASSERT_NE(drive, nullptr);
  const ActionMeta* sf = Catalog::FindAction(*drive, "search_files");
  ASSERT_NE(sf, nullptr);
  EXPECT_EQ(sf->Name, "search-files");
  EXPECT_EQ(sf->Tool, "search_files");
  EXPECT_EQ(sf->Title, "按关键词搜索云文档（文件/文件夹）");
  EXPECT_EQ(sf->CategoryID, "search");
  EXPECT_EQ(sf->CategoryTitle, "搜索");
  EXPECT_TRUE(sf->Desc.starts_with("按关键词跨盘/跨目录搜索云文档，结果可包含文件与文件夹。\n"));
  EXPECT_TRUE(sf->Desc.ends_with("若只要文件夹或只要文件，请用 file_type；勿将 folder/file 填入 type。\n"));
  EXPECT_EQ(base::Split(sf->Desc, "\n").size(), 5u) << "four lines, each ended";
  std::vector<std::string> rows;
  for (const auto& p : sf->Params) {
    rows.push_back(p.Name + ";" + p.Type + ";" + (p.Required ? "required" : "optional") + ";" +
                   base::Join(p.Enum, "|") + ";" + p.Default);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"keyword;string;optional;;",
                                            "type;string;optional;file_name|content|all;all",
                                            "page_size;integer;required;;",
                                            "page_token;string;optional;;",
                                            "file_type;string;optional;folder|file;",
                                            "file_exts;array;optional;;",
                                            "drive_ids;array;optional;;",
                                            "parent_ids;array;optional;;",
                                            "creator_ids;array;optional;;",
                                            "modifier_ids;array;optional;;",
                                            "sharer_ids;array;optional;;",
                                            "receiver_ids;array;optional;;",
                                            "time_type;string;optional;ctime|mtime|otime|stime;",
                                            "start_time;integer;optional;;",
                                            "end_time;integer;optional;;",
                                            "with_permission;boolean;optional;;",
                                            "with_link;boolean;optional;;",
                                            "with_total;boolean;optional;;",
                                            "with_drive;boolean;optional;;",
                                            "order;string;optional;desc|asc;",
                                            "order_by;string;optional;ctime|mtime;",
                                            "scope;array;optional;;",
                                            "channels;array;optional;;",
                                            "device_ids;array;optional;;",
                                            "exclude_channels;array;optional;;",
                                            "exclude_file_exts;array;optional;;",
                                            "filter_user_id;integer;optional;;",
                                            "file_ext_groups;array;optional;;",
                                            "search_operator_name;boolean;optional;;"}));
  EXPECT_TRUE(sf->Params[2].Desc.starts_with("每页条数；建议 100；范围 0–500（含 0），传 0 表示按 50；"));
  EXPECT_EQ(sf->Params[21].Desc,
            "搜索范围。可选值：`all` / `share_by_me` / `share_to_me` / `latest` / `personal_drive` / "
            "`group_drive` / "
            "`recycle` / `customize` / `latest_opened` / `latest_edited`");
  ASSERT_EQ(sf->Examples.size(), 4u);
  EXPECT_EQ(sf->Examples[0].Name, "按关键词搜索（type 默认 all，不限制文件或文件夹）");
  EXPECT_EQ(sf->Examples[0].Input, "{\n  \"keyword\": \"区域周报告\",\n  \"page_size\": 20\n}");
  EXPECT_TRUE(sf->Variants.empty());

  const ServiceMeta* velo = c.FindService("velo");
  ASSERT_NE(velo, nullptr);
  const ActionMeta* bc = Catalog::FindAction(*velo, "bookmarks.content");
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(bc->Tool, "velo.bookmarks.content");
  EXPECT_EQ(bc->Title, "在线文字文档书签内容：支持查询/设置");
  EXPECT_EQ(bc->Desc, "在线文字文档书签内容：支持查询/设置。");
  EXPECT_EQ(bc->CategoryID, "bookmarks");
  EXPECT_EQ(bc->CategoryTitle, "书签操作");
  EXPECT_TRUE(bc->Examples.empty());
  ASSERT_EQ(bc->Params.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(bc->Params[i].RequiredGroup, "url|link_id|file_id");
    EXPECT_TRUE(bc->Params[i].Required);
  }
  EXPECT_EQ(bc->Params[0].Desc, "文件 id；与 url、link_id 三选一");
  EXPECT_EQ(bc->Params[3].Enum, (std::vector<std::string>{"query", "update"}));
  EXPECT_EQ(bc->Params[3].Desc, "HTTP 动作：query（查询） / update（设置）");
  ASSERT_EQ(bc->Variants.size(), 2u);
  const VariantMeta& q = bc->Variants[0];
  EXPECT_EQ(q.ID, "documents_query");
  EXPECT_EQ(q.Brief, "查询整篇文档的书签内容");
  EXPECT_TRUE(q.FixedParams.empty());
  ASSERT_EQ(q.Params.size(), 5u);
  EXPECT_EQ(q.Params[3].Enum, std::vector<std::string>{"query"});
  EXPECT_EQ(q.Params[3].Desc, "操作类型，固定为 query（查询）");
  EXPECT_EQ(q.Params[4].Name, "bookmark_name");
  EXPECT_TRUE(q.Params[4].Required);
  ASSERT_EQ(q.Examples.size(), 1u);
  EXPECT_EQ(q.Examples[0].Name, "文档查询");
  const VariantMeta& u = bc->Variants[1];
  EXPECT_EQ(u.Brief, "更新整篇文档的书签内容");
  ASSERT_EQ(u.Params.size(), 6u);
  EXPECT_EQ(u.Params[5].Name, "text");
  EXPECT_FALSE(u.Params[5].Required);
  EXPECT_EQ(u.Params[5].Desc, "替换后的书签文本");
  EXPECT_EQ(Catalog::FindAction(*velo, "bookmarks_content"), nullptr)
      << "a dotted name is found only as written";
}

TEST(Variants, MatchAndMergeAsTheCommandLineUsesThem) {
  Catalog& c = Catalog::Shipped();
  const ServiceMeta* velo = c.FindService("velo");
  const ServiceMeta* vshow = c.FindService("vshow");
  ASSERT_TRUE(velo && vshow);
  const ActionMeta* bc = Catalog::FindAction(*velo, "bookmarks.content");
  EXPECT_TRUE(IsPropertyLevelAction(velo, bc));
  EXPECT_FALSE(IsPropertyLevelAction(velo, Catalog::FindAction(*velo, "export")));
  EXPECT_FALSE(IsPropertyLevelAction(vshow, Catalog::FindAction(*vshow, "slide.items.list")));
  EXPECT_EQ(FindVariantOnAction(bc, "documents-query"), &bc->Variants[0]);
  EXPECT_EQ(FindVariantOnAction(bc, "Documents_Query"), nullptr);
  EXPECT_EQ(FindVariantOnAction(bc, ""), nullptr);
  EXPECT_EQ(PropertyVariantReferenceDir("footnote_endnotes.endnote_data"), "footnote_endnotes-endnote_data");
  EXPECT_EQ(PropertyVariantReferenceDir(".only"), ".only");
  EXPECT_EQ(PropertyVariantReferenceDir("a.b.c"), "a-b.c");

  EXPECT_EQ(MergeFixedParams("not json", {}).value_or("?"), "not json");
  EXPECT_EQ(MergeFixedParams(R"({"action":"x","id":12345678901234567890,"n":[1.50]})", {{"action", "y"}})
                .value_or("?"),
            R"({"action":"y","id":12345678901234567890,"n":[1.50]})");
  EXPECT_EQ(MergeFixedParams("null", {{"a", "<b>"}}).value_or("?"), R"({"a":"\u003cb\u003e"})");
  auto bad = MergeFixedParams("[1]", {{"a", "b"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("invalid JSON params: ")) << bad.error().Text();
}

TEST(FixtureCatalog, IndexesVariantAliases) {
  ServiceMeta s{.Name = "svc", .ToolPrefix = "svc."};
  s.Actions.push_back(ActionMeta{.Name = "act", .Tool = "svc.act", .Params = {{.Name = "p"}}});
  s.Actions[0].Variants.push_back(
      {.ID = "one", .AliasCommand = "svc.act.one", .FixedParams = {{"action", "one"}}});
  s.Actions[0].Variants.push_back(
      {.ID = "two", .AliasCommand = "svc.act.one", .FixedParams = {{"action", "two"}}});
  Catalog c({s});
  auto hit = c.LookupVariantAlias("svc.act.one");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->Action->Tool, "svc.act");
  EXPECT_EQ(hit->Variant->ID, "two") << "a later alias replaces an earlier one";
  EXPECT_FALSE(c.LookupVariantAlias("svc.act").has_value());
}

}  // namespace
}  // namespace papyra_cli::catalog
