#include "adk/runtime/desktop/host.h"

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "testsupport/ok.h"

namespace adk::runtime::desktop {
namespace {

TEST(HostRecordsTest, KeysAndOmissions) {
  struct Case {
    std::string name;
    base::Result<std::string> got;
    std::string want;
  } cases[] = {
      {"empty page", base::record::Marshal(PageMeta{}), R"({"path":"","title":"","summary":""})"},
      {"page hit",
       base::record::Marshal(
           PageMeta{.Updated = 7, .Path = "p", .Title = "t", .Summary = "s", .Score = 0.5, .Snippet = "<x>"}),
       R"({"updated":7,"path":"p","title":"t","summary":"s","score":0.5,"snippet":"\u003cx\u003e"})"},
      {"empty insight", base::record::Marshal(ProjectInsight{}), R"({"project_id":"","insight_content":""})"},
      {"insight",
       base::record::Marshal(ProjectInsight{.ProjectID = "p1",
                                            .InsightContent = "c",
                                            .SessionRounds = {{"s2", 3}, {"s1", 1}},
                                            .UpdatedAt = 9}),
       R"({"project_id":"p1","insight_content":"c","session_rounds":{"s1":1,"s2":3},"updated_at":9})"},
      {"empty environment", base::record::Marshal(EnvInfo{}), "{}"},
      {"environment",
       base::record::Marshal(ContextInfo{
           .SheetName = "S",
           .Env = EnvInfo{.Sheets = {SheetInfo{.Id = 2, .Sel = "A1"}, SheetInfo{}},
                          .ActiveSheetId = 2,
                          .EnableContextInfo = true},
       }),
       R"({"sheet_name":"S","env_info":{"sheets":[{"id":2,"sel":"A1"},{}],"active_sheetId":2,)"
       R"("enable_context_info":true}})"},
      {"reference without its query",
       base::record::Marshal(Reference{.Query = "q", .QueryIndex = 3, .Title = "T", .Url = "u", .Favicon = "f"}),
       R"({"title":"T","url":"u","time_desc":"","favicon":"f"})"},
      {"searched reference",
       base::record::Marshal(Reference{.Title = "T",
                                       .Url = "u",
                                       .TimeDesc = "d",
                                       .Summary = "s",
                                       .ReferenceType = "search",
                                       .SiteName = "n",
                                       .SourceType = "w"}),
       R"({"title":"T","url":"u","time_desc":"d","summary":"s","favicon":"","reference_type":"search",)"
       R"("site_name":"n","source_type":"w"})"},
      {"academic args", base::record::Marshal(AcademicSearchArgs{.MaxResults = 5, .YearEnd = 2020}),
       R"({"max_results":5,"year_end":2020})"},
      {"assets without page types", base::record::Marshal(PptxTemplateAssets{.ThemeID = "t"}),
       R"({"theme_id":"t","theme_name":"","source_url":"","screenshot_urls":[]})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.has_value()) << c.name;
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
}

TEST(HostRecordsTest, DecodingNamesThisPackage) {
  auto got = base::record::Decode<PageMeta>(R"({"path":7})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "decode PageMeta.path: want a string, got a number");
}

// bareSession serves only what every session must.
class bareSession : public ContextManager {
 public:
  std::string ClientType() override { return "local"; }
  void Close() override {}
  std::string GetObjectKey(const std::string& name) override { return "k/" + name; }
  std::string ID() override { return "1"; }
  std::string Language() override { return "zh-CN"; }
  std::string Mode() override { return ""; }
  std::string SessionID() override { return "s"; }
  std::string SourceType() override { return ""; }
  URLContents URLFetch(const base::Context&, const std::vector<std::string>&) override { return {}; }
};

class pageStoreSession final : public bareSession, public WikiPageStore {
 public:
  pageStoreSession() { OfferCapabilities({.Manager = this, .Retriers = this, .Wiki = this}); }
  base::Error AddPage(const base::Context&, const std::string&, const std::string&) override { return {}; }
  base::Result<PageListing> ListPages(const base::Context&) override { return PageListing{}; }
  base::Error PatchPage(const base::Context&, const std::string&, const std::string&, const std::string&,
                        const std::vector<bool>&) override {
    return {};
  }
  base::Result<PageContent> ReadPage(const base::Context&, const std::string&, const std::vector<bool>&) override {
    return PageContent{};
  }
  base::Result<PageContent> RemovePage(const base::Context&, const std::string&) override { return PageContent{}; }
  base::Result<std::vector<PageMeta>> SearchPages(const base::Context&, const std::string&, int64_t) override {
    return std::vector<PageMeta>{};
  }
};

TEST(CapabilityTest, AContextManagerNamesItselfAndOnlyWhatItOffers) {
  bareSession bare;
  EXPECT_EQ(bare.Capabilities().Manager, static_cast<ContextManager*>(&bare));
  EXPECT_EQ(bare.Capabilities().Retriers, static_cast<RetrierFactory*>(&bare));
  EXPECT_EQ(bare.Capabilities().Wiki, nullptr);
  EXPECT_EQ(bare.Capabilities().AcademicMacro, nullptr);

  pageStoreSession pages;
  EXPECT_EQ(pages.Capabilities().Wiki, static_cast<WikiPageStore*>(&pages));
  EXPECT_EQ(pages.Capabilities().Manager, static_cast<ContextManager*>(&pages));
  EXPECT_EQ(pages.Capabilities().ProjectInsights, nullptr);
}

TEST(ContextManagerTest, ServicesAHostDoesNotServeFailInsteadOfAnsweringEmpty) {
  bareSession s;
  const auto ctx = base::Context::Background();
  auto search = s.WebSearch(ctx, WebSearchReq{.Query = "q"});
  ASSERT_FALSE(search);
  EXPECT_TRUE(base::Is(search.error(), ErrNotSupported));
  EXPECT_EQ(search.error().Text(), "desktop: WebSearch: not supported by this host");
  auto op = s.NewOperation(ctx, "fs_stat");
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().Text(), "desktop: NewOperation(fs_stat): not supported by this host");
  EXPECT_EQ(s.GetModelConfig(ctx, std::string(AgentNameQuilloPerch), std::string(SceneGeneral))->Thinking,
            "disabled");
}

// templatesAndStorage is a template service and an object storage apart from the host: what a
// host names in its record instead of answering itself.
class templatesAndStorage final : public PPTTemplateCatalog, public ObjectStorage {
 public:
  base::Result<PPTTemplateInfo> GetTemplateById(const base::Context&, const std::string& templateID) override {
    return PPTTemplateInfo{.TemplateID = templateID};
  }
  base::Result<std::string> GetTemplatesSummaryJSON(const base::Context&,
                                                    const std::vector<std::string>& excluded) override {
    return "all without " + std::to_string(excluded.size());
  }
  base::Result<std::string> GetRecommendedTemplatesSummaryJSON(const base::Context&,
                                                               const std::vector<std::string>& excluded) override {
    return "recommended without " + std::to_string(excluded.size());
  }
  base::Error UploadObject(const base::Context&, const std::string& key, std::string_view bytes) override {
    objects[key] = std::string(bytes);
    return {};
  }
  base::Result<std::string> GetDownloadUrl(const base::Context&, const std::string& key) override {
    if (!objects.contains(key)) return std::unexpected(base::New("no object " + key));
    return "file:///" + key;
  }
  std::map<std::string, std::string> objects;
};

class servedSession final : public bareSession {
 public:
  explicit servedSession(templatesAndStorage& parts) {
    OfferCapabilities({.Manager = this, .Retriers = this, .Templates = &parts, .Storage = &parts});
  }
};

TEST(ContextManagerTest, TemplatesAndStorageAreTheRecordsWhenItNamesThem) {
  const auto ctx = base::Context::Background();
  templatesAndStorage parts;
  servedSession served(parts);
  ASSERT_OK(served.UploadObject(ctx, "k1", "bytes"));
  EXPECT_EQ(parts.objects["k1"], "bytes");
  EXPECT_EQ(*served.GetDownloadUrl(ctx, "k1"), "file:///k1");
  EXPECT_EQ(served.GetDownloadUrl(ctx, "k2").error().Text(), "no object k2");
  EXPECT_EQ(served.GetTemplateById(ctx, "t1")->TemplateID, "t1");
  EXPECT_EQ(*served.GetTemplatesSummaryJSON(ctx, {"pages"}), "all without 1");
  EXPECT_EQ(*served.GetRecommendedTemplatesSummaryJSON(ctx, {}), "recommended without 0");

  // A host whose record names neither does not serve them.
  bareSession bare;
  struct Case {
    std::string operation;
    base::Error err;
  } cases[] = {
      {"UploadObject", bare.UploadObject(ctx, "k1", "bytes")},
      {"GetDownloadUrl", bare.GetDownloadUrl(ctx, "k1").error()},
      {"GetTemplateById", bare.GetTemplateById(ctx, "t1").error()},
      {"GetTemplatesSummaryJSON", bare.GetTemplatesSummaryJSON(ctx, {}).error()},
      {"GetRecommendedTemplatesSummaryJSON", bare.GetRecommendedTemplatesSummaryJSON(ctx, {}).error()},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(base::Is(c.err, ErrNotSupported)) << c.operation;
    EXPECT_EQ(c.err.Text(), "desktop: " + c.operation + ": not supported by this host");
  }
}

}  // namespace
}  // namespace adk::runtime::desktop
