#include "quillo/core/agent/wiki_store.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>

#include "quillo/core/serverapi/serverapi.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"

namespace quillo::core::agent {
namespace {

namespace common = ::adk::extagent::common;
using rer_over::pkg::httpclient::testing::LocalServer;

// wikiBackendFake answers the memory-page API with one fixed answer and keeps the last request.
class WikiStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu);
      last = req.method + " " + req.target + (req.body.empty() ? "" : " " + req.body);
      res.status = status;
      res.set_content(answer, "application/json");
    };
    server.srv().Get(".*", h);
    server.srv().Post(".*", h);
    server.srv().Patch(".*", h);
    server.srv().Delete(".*", h);
    server.Start();
    auto c = serverapi::New(server.URL(""), nullptr, nullptr);
    ASSERT_OK(c);
    store = std::make_shared<HTTPWikiPageStore>(*c, "ag");
  }
  std::string seen() {
    std::lock_guard g(mu);
    return last;
  }
  void answerPage(const std::string& frontMatter, const std::string& content) {
    std::lock_guard g(mu);
    answer = R"({"v7code":0,"result":"ok","data":{"path":"p","front_matter":)" + frontMatter +
             R"(,"content":")" + content + R"(","updated":5}})";
  }

  base::Context ctx = base::Context::Background();
  LocalServer server;
  std::shared_ptr<HTTPWikiPageStore> store;
  std::mutex mu;
  std::string last;
  int status = 200;
  std::string answer = R"({"v7code":0,"result":"ok","data":{"path":"p"}})";
};

TEST_F(WikiStoreTest, AddPageParsesTheDocument) {
  ASSERT_OK(store->AddPage(ctx, "notes/a",
                           "---\r\ntitle: T\r\nsummary: S\r\nsources: [x, y]\r\n---\r\n\r\nbody\r\n"));
  EXPECT_EQ(
      seen(),
      R"(POST /api/public/v1/agents/ag/memory/pages {"path":"notes/a","front_matter":{"title":"T",)"
      R"("summary":"S","sources":["x","y"],"related":[]},"content":"body","keep_source_anchors":true})");
  ASSERT_OK(store->AddPage(ctx, "p", "---\ntitle: T\nsummary: S\n---"));
  EXPECT_NE(seen().find(R"("content":"")"), std::string::npos) << seen();
}

TEST(ParseWikiDocumentTest, RefusedDocuments) {
  struct Case {
    const char* doc;
    const char* err;
  } cases[] = {
      {"title: T\n---\n", "missing opening front matter delimiter"},
      {"---\ntitle: T\nbody", "missing closing front matter delimiter"},
      {"---\ntitle: T\n--- x\nbody", "missing closing front matter delimiter"},
      {"---\n---\nbody", "missing closing front matter delimiter"},
  };
  for (const auto& c : cases) {
    auto got = internal::parseWikiDocument(c.doc);
    ASSERT_FALSE(got) << c.doc;
    EXPECT_EQ(got.error().Text(), c.err) << c.doc;
  }
  auto bad = internal::parseWikiDocument("---\ntitle: [unclosed\n---\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("parse wiki front matter: ")) << bad.error().Text();
}

TEST_F(WikiStoreTest, InvalidDocumentsAreTheInvalidFrontMatterError) {
  for (const char* doc : {"---\ntitle: T\nbody", "---\ntitle: T\n---x\nbody", "no front matter"}) {
    EXPECT_EQ(store->AddPage(ctx, "p", doc), common::ErrWikiFrontMatterInvalid) << doc;
  }
  EXPECT_EQ(common::ErrWikiFrontMatterInvalid.Text(), "wiki page: invalid front matter");
  EXPECT_EQ(seen(), "");  // nothing was sent
}

TEST_F(WikiStoreTest, ReadPageRendersTheDocument) {
  answerPage(R"({"title":"T","summary":"S","sources":[],"related":[]})", "C");
  auto page = store->ReadPage(ctx, "p");
  ASSERT_OK(page);
  EXPECT_EQ(page->Content, "---\ntitle: T\nsummary: S\n---\n\nC");
  EXPECT_EQ(page->Updated, 5);
  EXPECT_EQ(seen(), "GET /api/public/v1/agents/ag/memory/pages/p?keep_source_anchors=true");
  ASSERT_OK(store->ReadPage(ctx, "p", {true}));
  EXPECT_EQ(seen(),
            "GET /api/public/v1/agents/ag/memory/pages/p?keep_source_anchors=true&record_access=true");

  answerPage(R"({"title":"T","summary":"S","sources":["a","b c"],"related":["r"]})", "");
  page = store->ReadPage(ctx, "p");
  ASSERT_OK(page);
  EXPECT_EQ(page->Content, "---\ntitle: T\nsummary: S\nsources: [a, b c]\nrelated: [r]\n---\n");
  // What is rendered parses back to the same fields.
  auto back = internal::parseWikiDocument(page->Content);
  ASSERT_OK(back);
  EXPECT_EQ(back->FrontMatter.Sources, (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(back->FrontMatter.Related, (std::vector<std::string>{"r"}));
  EXPECT_EQ(back->Body, "");
}

TEST_F(WikiStoreTest, BackendResultCodesBecomeWikiErrors) {
  struct Case {
    const char* result;
    base::Error want;
  } cases[] = {
      {"ResourceConflict", common::ErrWikiPageConflict},
      {"MemoryPageNotFound", common::ErrWikiPageNotFound},
      {"MemoryPatchNotFound", common::ErrWikiPatchNotFound},
      {"MemoryPatchAmbiguous", common::ErrWikiPatchAmbiguous},
      {"MemoryFrontMatterInvalid", common::ErrWikiFrontMatterInvalid},
  };
  status = 409;
  for (const auto& c : cases) {
    {
      std::lock_guard g(mu);
      answer = std::string(R"({"v7code":40901,"result":")") + c.result + R"(","msg":"m"})";
    }
    EXPECT_EQ(store->PatchPage(ctx, "p", "o", "n"), c.want) << c.result;
  }
  EXPECT_EQ(seen(), R"(PATCH /api/public/v1/agents/ag/memory/pages/p {"old_text":"o","new_text":"n",)"
                    R"("keep_source_anchors":true})");
  {
    std::lock_guard g(mu);
    answer = R"({"v7code":40401,"result":"memorypagenotfound","msg":"m"})";
  }
  auto err = store->ReadPage(ctx, "p").error();
  EXPECT_NE(err, common::ErrWikiPageNotFound);
  EXPECT_EQ(err.Text(), "m");
}

TEST_F(WikiStoreTest, SearchListAndRemove) {
  {
    std::lock_guard g(mu);
    answer =
        R"({"v7code":0,"result":"ok","data":{"total":1,"results":[{"path":"p","front_matter":{"title":"T",)"
        R"("summary":"S"},"content":"c","updated":3,"score":0.5,"snippet":"sn"}]}})";
  }
  auto found = store->SearchPages(ctx, "q", 0);
  ASSERT_OK(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Title, "T");
  EXPECT_EQ((*found)[0].Score, 0.5);
  EXPECT_EQ((*found)[0].Snippet, "sn");
  {
    std::lock_guard g(mu);
    answer = R"({"v7code":0,"result":"ok","data":{"total":1,"pages":[{"path":"p","title":"T","summary":"S",)"
             R"("updated":4}],"has_more":true}})";
  }
  auto list = store->ListPages(ctx);
  ASSERT_OK(list);
  EXPECT_TRUE(list->More);
  ASSERT_EQ(list->Pages.size(), 1u);
  EXPECT_EQ(list->Pages[0].Updated, 4);
  answerPage(R"({"title":"T","summary":"S"})", "C");
  auto removed = store->RemovePage(ctx, "p");
  ASSERT_OK(removed);
  EXPECT_EQ(removed->Content, "---\ntitle: T\nsummary: S\n---\n\nC");
  EXPECT_EQ(seen(), "DELETE /api/public/v1/agents/ag/memory/pages/p?keep_source_anchors=true");
}

}  // namespace
}  // namespace quillo::core::agent
