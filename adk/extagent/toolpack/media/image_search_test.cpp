#include "adk/extagent/toolpack/media/image_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/toolpack/cards/cards_testing.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "testsupport/ok.h"
#include "testsupport/pattern.h"

namespace adk::extagent::toolpack::media {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using SearchImage = ::rer_over::ollmagent::llm::ImageSearchImage;

SearchImage picture(std::string imageURL, std::string page = "", std::string title = "") {
  SearchImage img;
  img.ImageURL = std::move(imageURL);
  img.URL = std::move(page);
  img.Title = std::move(title);
  img.Width = 800;
  img.Height = 600;
  return img;
}

// idsOnly is a host that only hands out ids; searches and downloads are the test's functions.
class idsOnly final : public ImageSearchContext {
 public:
  std::string ID() override { return "id-" + std::to_string(++n_); }
  base::Result<desktop::ImageSearchResult> ImageSearch(const base::Context&, const desktop::ImageSearchReq&) override {
    return std::unexpected(base::New("not this host"));
  }

 private:
  std::atomic<int> n_{0};
};

// searchFixture: answers per query text, downloads that keep what they were asked. A URL holding
// "fail" fails at the host, "html" is saved as a page, anything else as a ".png".
struct searchFixture {
  std::map<std::string, std::vector<SearchImage>> answers;
  std::set<std::string> failingQueries;
  common::SharedState state;
  ImageSearchTool tool;
  extagent::testing::EventChannel ch;
  std::mutex mu;
  std::vector<desktop::ImageSearchReq> searched;
  std::vector<common::DownloadFileParams> downloaded;

  searchFixture() {
    state.CurrentParentID = "p0";
    tool.CtxMgr = std::make_shared<idsOnly>();
    tool.State = &state;
    tool.SearchFunc = [this](const base::Context&, const desktop::ImageSearchReq& req)
        -> base::Result<desktop::ImageSearchResult> {
      std::lock_guard g(mu);
      searched.push_back(req);
      if (failingQueries.contains(req.Query)) return std::unexpected(base::New("boom"));
      return desktop::ImageSearchResult{.Images = answers[req.Query]};
    };
    tool.DownloadFunc = [this](const base::Context&, const common::DownloadFileParams& p)
        -> base::Result<common::DownloadFileResult> {
      std::lock_guard g(mu);
      downloaded.push_back(p);
      common::DownloadFileResult r;
      if (p.URL.find("fail") != std::string::npos) {
        r.Err = "HTTP 404";
      } else {
        r.Path = "/w/" + p.Path + (p.URL.find("html") != std::string::npos ? ".html" : ".png");
        r.Size = 10;
      }
      return r;
    };
  }
  std::string call(std::string_view args) { return cards::testing::TextOf(tool.Call(ch, cards::testing::Args(args))); }
  std::vector<std::string> queries() {
    std::lock_guard g(mu);
    std::vector<std::string> out;
    for (const auto& r : searched) out.push_back(r.Query);
    std::sort(out.begin(), out.end());
    return out;
  }
  // downloads are the URLs asked for, sorted (a batch runs in parallel).
  std::vector<std::string> downloads() {
    std::lock_guard g(mu);
    std::vector<std::string> out;
    for (const auto& d : downloaded) out.push_back(d.URL);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string pathOf(const std::string& url) {
    std::lock_guard g(mu);
    for (const auto& d : downloaded)
      if (d.URL == url) return d.Path;
    return "";
  }
};

TEST(ImageSearchArguments, AreCleanedAndTheTiersChecked) {
  auto failed = [](std::string reason) { return prompt::ImageSearchParseArgsFailedResp(reason); };
  struct {
    std::string args;
    std::string message;
    std::vector<std::string> queries;
    int64_t count = 0;
  } cases[] = {
      {R"({"queries":[" ","cat","","dog","bird","fish"]})", "", {"cat", "dog", "bird"}},
      {R"({"queries":[" ",""]})", prompt::ImageSearchNoQueriesResp()},
      {R"({"brief":"b"})", prompt::ImageSearchNoQueriesResp()},
      {R"({"queries":["a"],"image_count":9})", "", {"a"}, 5},
      {R"({"queries":["a"],"image_count":-2})", "", {"a"}, -2},
      {R"({"queries":["a"],"image_size":"巨图"})", failed("image_size 仅支持：小图、中图、大图、超大图")},
      {R"({"queries":["a"],"image_size":"  "})", "", {"a"}},
      {R"({"queries":["a"],"image_size":" 大图 ","image_ratio":"横图"})", "", {"a"}},
      {R"({"queries":["a"],"image_ratio":"16:9"})", failed("image_ratio 仅支持：细长竖图、竖图、方图、横图、细长横图")},
      {R"({"queries":["a"],"image_shapes":["方形",""]})", "", {"a"}},
      {R"({"queries":["a"],"image_shapes":["圆形"]})", failed("image_shapes 仅支持：横长方形、竖长方形、方形")},
  };
  for (const auto& c : cases) {
    auto got = ImageSearchTool::ParseArguments(cards::testing::Args(c.args));
    EXPECT_EQ(got.Message, c.message) << c.args;
    if (!c.message.empty()) continue;
    EXPECT_EQ(got.Args.Queries, c.queries) << c.args;
    EXPECT_EQ(got.Args.ImageCount, c.count) << c.args;
  }
  auto bad = ImageSearchTool::ParseArguments(cards::testing::Args(R"({"queries":["a"],"image_count":"many"})"));
  EXPECT_THAT(bad.Message, HasSubstr("image_count")) << bad.Message;
}

TEST(ImageSearchCall, SearchesTheCleanedQueriesWithTheEffectiveCount) {
  struct {
    std::string extra;
    int64_t count;
  } cases[] = {{"", 5}, {R"(,"image_count":0)", 5}, {R"(,"image_count":-1)", 5}, {R"(,"image_count":9)", 5},
               {R"(,"image_count":2)", 2}};
  for (const auto& c : cases) {
    searchFixture f;
    f.call(R"({"brief":"b","queries":[" ","cat","","dog","bird","fish"],"image_size":"大图")" + c.extra + "}");
    EXPECT_EQ(f.queries(), (std::vector<std::string>{"bird", "cat", "dog"}));
    for (const auto& r : f.searched) {
      EXPECT_EQ(r.Filter.Count, c.count) << c.extra;
      EXPECT_EQ(r.Filter.Size, "大图");
    }
    auto lines = cards::testing::Described(f.ch);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"(start c_imagesearch id-1 p0 {"brief":"b","queries":["cat","dog","bird"]})");
  }
}

TEST(ImageSearchCall, NothingDownloadedEndsWithTheNoResultsText) {
  searchFixture f;
  f.answers["cat"] = {picture("https://i.test/fail.png", "https://page.test/1")};
  EXPECT_EQ(f.call(R"({"queries":["cat"]})"), prompt::ImageSearchNoResultsResp());
  auto lines = cards::testing::Described(f.ch);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "end c_imagesearch id-1 " +
                          base::record::Marshal(ImageSearchEndPayload{.Err = prompt::ImageSearchNoResultsResp(),
                                                                      .TotalQueries = 1,
                                                                      .CompletedQueries = 1})
                              .value());
  EXPECT_THAT(lines[1], HasSubstr(R"("hits":[])"));
}

TEST(ImageSearchCall, TheCapCountsOnlyUsableCalls) {
  searchFixture f;
  f.tool.ImageSearchMaxCount = 10;
  EXPECT_EQ(f.call(R"({"queries":[" "]})"), prompt::ImageSearchNoQueriesResp());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(f.call(R"({"queries":["cat"]})"), prompt::ImageSearchNoResultsResp());
  EXPECT_EQ(f.call(R"({"queries":["cat"]})"), "图片搜索次数已达当前轮次上限（10 次），请基于已有搜索结果进行整理和回答");
  EXPECT_EQ(f.searched.size(), 10u);
  EXPECT_EQ(cards::testing::Described(f.ch).size(), 20u);
}

TEST(ImageSearchCall, APictureIsTakenOnceAndTheRestFillEachQuery) {
  searchFixture f;
  f.answers["cat"] = {picture("https://i.test/u1", "https://page.test/1", "Cat one"), picture("https://i.test/u2")};
  f.answers["dog"] = {picture("https://i.test/u1", "https://page.test/9"), picture(""),
                      picture("https://i.test/u3", "https://page.test/3", "Dog")};
  const std::string text = f.call(R"({"queries":["cat","dog"],"image_count":2})");

  EXPECT_EQ(f.downloads(), (std::vector<std::string>{"https://i.test/u1", "https://i.test/u2", "https://i.test/u3"}));
  const std::string p1 = f.pathOf("https://i.test/u1");
  const auto m = testsupport::Captures(p1, "search/images_([0-9a-f]{8})_1_1");
  ASSERT_TRUE(m) << p1;
  EXPECT_EQ(f.pathOf("https://i.test/u2"), "search/images_" + m->at(0) + "_1_2");
  EXPECT_EQ(f.pathOf("https://i.test/u3"), "search/images_" + m->at(0) + "_2_3");

  // The model gets every picture (an empty title is the file's name); the client the pages.
  const std::string dir = "/w/search/images_" + m->at(0);
  auto ref = [](std::string title, std::string path) {
    return prompt::Value::Map{{"Title", std::move(title)}, {"Path", std::move(path)}, {"Width", 800},
                              {"Height", 600},           {"Watermark", ""},          {"BlurDes", ""}};
  };
  EXPECT_EQ(text, prompt::ImageSearchSuccessResp({ref("Cat one", dir + "_1_1.png"), ref("images_" + m->at(0) + "_1_2.png", dir + "_1_2.png"),
                                                  ref("Dog", dir + "_2_3.png")}));
  auto lines = cards::testing::Described(f.ch);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            R"(end c_imagesearch id-1 {"total_queries":2,"completed_queries":2,"hits":[)"
            R"({"title":"Cat one","url":"https://page.test/1","time_desc":"","favicon":"","reference_type":"search"},)"
            R"({"title":"Dog","url":"https://page.test/3","time_desc":"","favicon":"","reference_type":"search"}]})");
}

TEST(ImageSearchCall, FailedDownloadsAreReplacedByTheNextCandidates) {
  searchFixture f;
  f.answers["cat"] = {picture("https://i.test/fail1"), picture("https://i.test/page.html"), picture("https://i.test/a3"),
                      picture("https://i.test/a4"), picture("https://i.test/a5")};
  const std::string text = f.call(R"({"queries":["cat"],"image_count":2})");
  EXPECT_EQ(f.downloads(), (std::vector<std::string>{"https://i.test/a3", "https://i.test/a4", "https://i.test/fail1",
                                                     "https://i.test/page.html"}));
  EXPECT_THAT(text, HasSubstr("_1_3.png"));
  EXPECT_THAT(text, HasSubstr("_1_4.png"));
  EXPECT_THAT(text, Not(HasSubstr(".html")));
}

TEST(ImageSearchCall, OnlyWebAddressesReachTheHost) {
  searchFixture f;
  f.answers["cat"] = {picture("file:///etc/passwd"), picture("ftp://i.test/a.png"), picture("http:///nohost.png"),
                      picture("https://i.test/ok.png")};
  const std::string text = f.call(R"({"queries":["cat"],"image_count":1})");
  EXPECT_EQ(f.downloads(), std::vector<std::string>{"https://i.test/ok.png"});
  EXPECT_THAT(text, HasSubstr("_1_4.png"));
}

TEST(ImageSearchCall, AFailedQueryLeavesTheOthers) {
  searchFixture f;
  f.failingQueries = {"cat"};
  f.answers["dog"] = {picture("https://i.test/d1")};
  const std::string text = f.call(R"({"queries":["cat","dog"]})");
  EXPECT_EQ(f.downloads(), std::vector<std::string>{"https://i.test/d1"});
  EXPECT_THAT(text, HasSubstr("_2_1.png"));
  auto lines = cards::testing::Described(f.ch);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr(R"("total_queries":2,"completed_queries":2)"));
}

TEST(ImageSearchCall, ACancelledCallStartsNoDownload) {
  searchFixture f;
  f.answers["cat"] = {picture("https://i.test/a1")};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  extagent::testing::EventChannel ch(ctx);
  EXPECT_EQ(cards::testing::TextOf(f.tool.Call(ch, cards::testing::Args(R"({"queries":["cat"]})"))),
            prompt::ImageSearchNoResultsResp());
  EXPECT_TRUE(f.downloads().empty());
}

TEST(ImageSearchHelpers, PictureExtensions) {
  struct {
    std::string path;
    bool image;
  } cases[] = {{"/w/a.PNG", true}, {"a.jpeg", true}, {"x/y.webp", true}, {"c:\\d\\e.GIF", true}, {"a.ico", true},
               {"a.tiff", true},   {"a.tif", false}, {"a.html", false},  {"dir.png/file", false}, {"noext", false}};
  for (const auto& c : cases) EXPECT_EQ(internal::isImageFile(c.path), c.image) << c.path;
}

TEST(ImageSearchSignature, NamesTheTiersAndRequiresBriefAndQueries) {
  ImageSearchTool t;
  llm::Function f = t.Signature();
  EXPECT_EQ(f.Name, "image_search");
  EXPECT_EQ(f.Parameters.Properties->Keys(),
            (std::vector<std::string>{"brief", "queries", "image_count", "image_size", "image_ratio"}));
  EXPECT_EQ(f.Parameters.Required, (std::vector<std::string>{"brief", "queries"}));
  const std::string encoded = base::record::Marshal(f).value();
  EXPECT_THAT(encoded, HasSubstr(R"("enum":["小图","中图","大图","超大图"])"));
  EXPECT_THAT(encoded, HasSubstr(R"("enum":["细长竖图","竖图","方图","横图","细长横图"])"));
  EXPECT_THAT(encoded, HasSubstr(R"("items":{"type":"string"})"));
}

}  // namespace
}  // namespace adk::extagent::toolpack::media
