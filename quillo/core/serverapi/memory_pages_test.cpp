#include <gtest/gtest.h>

#include <mutex>

#include "quillo/core/serverapi/serverapi.h"
#include "quillo/internal/backendapi/backendapi.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"

namespace quillo::core::serverapi {
namespace {

using rer_over::pkg::httpclient::testing::LocalServer;

constexpr const char* pageAnswer =
    R"({"v7code":0,"result":"ok","data":{"path":"a/b","front_matter":{"title":"T","summary":"S","sources":["s1"],)"
    R"("related":[]},"content":"C","updated":7}})";

class MemoryPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu);
      seen = req.method + " " + req.target + (req.body.empty() ? "" : " " + req.body);
      res.status = status;
      res.set_content(answer, "application/json");
    };
    server.srv().Get(".*", handler);
    server.srv().Post(".*", handler);
    server.srv().Patch(".*", handler);
    server.srv().Delete(".*", handler);
    server.Start();
    auto c = New(server.URL(""), nullptr, nullptr);
    ASSERT_OK(c);
    client = *c;
  }
  std::string last() {
    std::lock_guard g(mu);
    return seen;
  }

  base::Context ctx = base::Context::Background();
  LocalServer server;
  std::shared_ptr<Client> client;
  std::mutex mu;
  std::string seen;
  int status = 200;
  std::string answer = pageAnswer;
};

TEST_F(MemoryPagesTest, WireFormsOfThePageCalls) {
  auto page = client->CreateMemoryPage(
      ctx, "ag 1", {.Path = "n/p", .FrontMatter = {.Title = "T"}, .Content = "C", .KeepSourceAnchors = true});
  ASSERT_OK(page);
  EXPECT_EQ(last(),
            R"(POST /api/public/v1/agents/ag%201/memory/pages {"path":"n/p","front_matter":{"title":"T",)"
            R"("summary":"","sources":[],"related":[]},"content":"C","keep_source_anchors":true})");
  EXPECT_EQ(page->Path, "a/b");
  EXPECT_EQ(page->FrontMatter.Sources, std::vector<std::string>{"s1"});
  EXPECT_EQ(page->Updated, 7);

  ASSERT_OK(client->GetMemoryPage(ctx, "ag", " /dir/a b/ ", false));
  EXPECT_EQ(last(), "GET /api/public/v1/agents/ag/memory/pages/dir/a%20b?keep_source_anchors=true");
  ASSERT_OK(client->GetMemoryPage(ctx, "ag", "p", true));
  EXPECT_EQ(last(),
            "GET /api/public/v1/agents/ag/memory/pages/p?keep_source_anchors=true&record_access=true");

  ASSERT_OK(
      client->PatchMemoryPage(ctx, "ag", "p", {.OldText = "o", .NewText = "n", .KeepSourceAnchors = true}));
  EXPECT_EQ(last(), R"(PATCH /api/public/v1/agents/ag/memory/pages/p {"old_text":"o","new_text":"n",)"
                    R"("keep_source_anchors":true})");
  ASSERT_OK(client->DeleteMemoryPage(ctx, "ag", "p"));
  EXPECT_EQ(last(), "DELETE /api/public/v1/agents/ag/memory/pages/p?keep_source_anchors=true");

  answer =
      R"({"v7code":0,"result":"ok","data":{"total":1,"results":[{"path":"p","front_matter":{"title":"T"},)"
      R"("content":"","updated":3,"score":0.5,"snippet":"sn"}]}})";
  auto found = client->SearchMemoryPages(ctx, "ag", "q &x", 5);
  ASSERT_OK(found);
  EXPECT_EQ(last(),
            "GET /api/public/v1/agents/ag/memory/search?keep_source_anchors=true&max_results=5&query=q+%26x");
  ASSERT_EQ(found->Results.size(), 1u);
  EXPECT_EQ(found->Results[0].Score, 0.5);
  EXPECT_EQ(found->Results[0].Snippet, "sn");
  EXPECT_EQ(found->Results[0].Page.FrontMatter.Title, "T");
  ASSERT_OK(client->SearchMemoryPages(ctx, "ag", "q", 0));
  EXPECT_EQ(last(), "GET /api/public/v1/agents/ag/memory/search?keep_source_anchors=true&query=q");

  answer = R"({"v7code":0,"result":"ok","data":{"total":2,"pages":[{"path":"p","title":"T","summary":"S",)"
           R"("updated":4}],"has_more":true}})";
  auto list = client->ListMemoryPages(ctx, "ag");
  ASSERT_OK(list);
  EXPECT_EQ(last(), "GET /api/public/v1/agents/ag/memory/pages?limit=100&sort=recent_access");
  EXPECT_TRUE(list->HasMore);
  ASSERT_EQ(list->Pages.size(), 1u);
  EXPECT_EQ(list->Pages[0].Summary, "S");
}

TEST_F(MemoryPagesTest, EnvelopeErrorsAreTheBackendAPIError) {
  status = 404;
  answer = R"({"v7code":40401,"result":"MemoryPageNotFound","msg":"no such page"})";
  auto got = client->GetMemoryPage(ctx, "ag", "p", false);
  ASSERT_FALSE(got);
  const auto* e = base::As<quillo::internal::backendapi::Error>(got.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Data().Result, "MemoryPageNotFound");
  EXPECT_EQ(e->HTTPStatus(), 404);
}

}  // namespace
}  // namespace quillo::core::serverapi
