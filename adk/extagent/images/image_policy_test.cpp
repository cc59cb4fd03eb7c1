#include "adk/extagent/images/image_policy.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"

namespace adk::extagent::common {
namespace {

using rer_over::pkg::httpclient::testing::LocalServer;

// recordingModel remembers the messages of its last call and ends every stream at once.
class recordingModel final : public llm::ChatModel {
 public:
  explicit recordingModel(bool multimodal) : multimodal_(multimodal) {}
  llm::ChatStreamPtr Generate(const base::Context&, const std::vector<llm::Message>& messages,
                              const llm::Parameters&) override {
    seen = messages;
    ++calls;
    return llm::NewErrorMessageStream(base::ErrEOF);
  }
  llm::ToolCallsProcessorPtr GetToolCallsProcessor() const override { return nullptr; }
  int64_t MaxContextTokens() const override { return 1; }
  int64_t MaxNewTokens() const override { return 1; }
  std::string Name() const override { return "m"; }
  llm::ReasoningContentMode ReasoningContentMode() const override { return "keep_all"; }
  bool SupportMultimodal() const override { return multimodal_; }
  bool SupportReasoningInHistory() const override { return true; }
  std::string Vender() const override { return "v"; }

  std::vector<llm::Message> seen;
  int calls = 0;

 private:
  bool multimodal_;
};

llm::Message imageMessage(llm::Role role, std::string url) {
  llm::Message m;
  m.Role = role;
  m.Content = llm::MakeContent<llm::ImageContent>(std::move(url));
  return m;
}

std::string imageURL(const llm::Message& m) {
  if (auto* i = std::get_if<llm::ImageContent>(m.Content.get())) return i->URL;
  return "<not an image>";
}

base::Error drain(llm::ChatStreamPtr s) {
  base::Error end = s->Delta().Err;
  (void)s->Close();  // only the first error matters here
  return end;
}

const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

class ImageAdapterFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    server.srv().Get(R"(/api/smartdesk/v1/short_link/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      const std::string id = req.matches[1];
      if (id == "moved") {
        res.status = 302;
        res.set_header("Location", "/elsewhere");
      } else if (id == "max") {
        res.set_content(png + std::string(MaxAdaptedImageBytes - png.size(), 'x'), "image/png");
      } else if (id == "over") {
        res.set_content(png + std::string(MaxAdaptedImageBytes - png.size() + 1, 'x'), "image/png");
      } else if (id == "text") {
        res.set_content("hello there", "text/plain");
      } else {
        res.set_content(png, "image/png");
      }
    });
    server.Start();
  }
  llm::ChatModelPtr adapter(std::shared_ptr<recordingModel> inner) {
    return WithImageURLAdapterFetcher(inner, Fetcher{.Origins = {" http://127.0.0.1:" + std::to_string(server.port()) + "/ "}});
  }
  std::string link(const std::string& id) { return server.URL("/api/smartdesk/v1/short_link/" + id); }

  LocalServer server;
  std::atomic<int> hits{0};
};

TEST_F(ImageAdapterFetch, AShortLinkIsFetchedOnceForAllItsMessages) {
  auto inner = std::make_shared<recordingModel>(true);
  std::vector<llm::Message> msgs;
  for (int i = 0; i < 5; ++i) msgs.push_back(imageMessage(i % 2 ? llm::Role::Tool : llm::Role::User, " " + link("abc") + " "));
  msgs.push_back(imageMessage(llm::Role::User, "https://elsewhere.test/a.png"));
  EXPECT_TRUE(base::Is(drain(adapter(inner)->Generate(base::Context::Background(), msgs, {})), base::ErrEOF));
  EXPECT_EQ(hits.load(), 1);
  ASSERT_EQ(inner->seen.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(imageURL(inner->seen[i]), "data:image/png;base64," + llm::EncodeBase64(png));
  EXPECT_EQ(imageURL(inner->seen[5]), "https://elsewhere.test/a.png");
  EXPECT_EQ(imageURL(msgs[0]), " " + link("abc") + " ");  // the caller's list is untouched
}

TEST_F(ImageAdapterFetch, FetchFailuresBecomeAnErrorStream) {
  struct Case {
    std::string id, want;
  } cases[] = {
      {"moved", "image url adapt: fetch image url: unexpected status 302"},
      {"over", "image url adapt: image exceeds 5242880 bytes"},
      {"text", "image url adapt: image url is not a recognized image format"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.id);
    auto inner = std::make_shared<recordingModel>(true);
    auto err = drain(adapter(inner)->Generate(base::Context::Background(), {imageMessage(llm::Role::User, link(t.id))}, {}));
    EXPECT_EQ(inner->calls, 0);
    auto* e = base::As<llm::Error>(err);
    ASSERT_NE(e, nullptr) << err.Text();
    EXPECT_EQ(e->Message, t.want);
  }
  auto inner = std::make_shared<recordingModel>(true);
  EXPECT_TRUE(base::Is(drain(adapter(inner)->Generate(base::Context::Background(), {imageMessage(llm::Role::User, link("max"))}, {})), base::ErrEOF));
  EXPECT_EQ(inner->calls, 1);
}

TEST(ImageAdapter, ShortLinksWithoutOriginsFail) {
  auto inner = std::make_shared<recordingModel>(true);
  auto a = WithImageURLAdapterFetcher(inner, Fetcher{});
  auto err = drain(a->Generate(base::Context::Background(),
                               {imageMessage(llm::Role::User, "https://x.test/api/smartdesk/v1/short_link/abc")}, {}));
  auto* e = base::As<llm::Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message, "image url adapt: image short link requires image fetcher origins to be configured");
  EXPECT_EQ(inner->calls, 0);
  // Other links pass; a strip-only adapter passes short links to a multimodal model as they are.
  EXPECT_TRUE(base::Is(drain(a->Generate(base::Context::Background(), {imageMessage(llm::Role::User, "https://x.test/a.png")}, {})), base::ErrEOF));
  auto strip = WithTextImageStrip(inner);
  EXPECT_TRUE(base::Is(drain(strip->Generate(base::Context::Background(),
                                             {imageMessage(llm::Role::User, "https://x.test/api/smartdesk/v1/short_link/abc")}, {})),
                       base::ErrEOF));
  EXPECT_EQ(imageURL(inner->seen[0]), "https://x.test/api/smartdesk/v1/short_link/abc");
}

TEST(ImageAdapter, InternalImageURLs) {
  const Fetcher f{.Origins = {"https://Assist.example.test/"}};
  struct Case {
    std::string url;
    bool internal;
  } cases[] = {
      {"https://ASSIST.example.test/api/smartdesk/v1/short_link/ab12", true},
      {"HTTPS://assist.example.test/api/smartdesk/v1/short_link/ab12", true},
      {"https://assist.example.test/api/smartdesk/v1/short_link/ab12?x=1", false},
      {"https://assist.example.test/api/smartdesk/v1/short_link/ab12#f", false},
      {"https://me@assist.example.test/api/smartdesk/v1/short_link/ab12", false},
      {"https://assist.example.test/api/smartdesk/v1/short_link/ab12/more", false},
      {"https://assist.example.test/api/smartdesk/v1/short_link/", false},
      {"http://assist.example.test/api/smartdesk/v1/short_link/ab12", false},
      {"ftp://assist.example.test/api/smartdesk/v1/short_link/ab12", false},
      {"https://other.example.test/api/smartdesk/v1/short_link/ab12", false},
  };
  for (const auto& t : cases) EXPECT_EQ(internal::isInternalImageURL(t.url, f), t.internal) << t.url;
}

TEST(ImageAdapter, DetectsImageTypes) {
  struct Case {
    std::string data, mime;
  } cases[] = {
      {png, "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"GIF89a..", "image/gif"},
      {"GIF8", ""},
      {"RIFF0000WEBP", "image/webp"},
      {"BM00", "image/bmp"},
      {std::string("II*\0", 4), "image/tiff"},
      {std::string("MM\0*", 4), "image/tiff"},
      {"BM", ""},
      {"text", ""},
  };
  for (const auto& t : cases) EXPECT_EQ(internal::detectImageMIME(t.data), t.mime) << t.data;
}

TEST(ImageAdapter, ATextModelLosesTheImagesOfToolResults) {
  auto inner = std::make_shared<recordingModel>(false);
  llm::Message mixed;
  mixed.Role = llm::Role::Tool;
  mixed.Content = llm::MakeContent<llm::MultimodalContent>(std::vector<llm::ContentPtr>{
      llm::MakeContent<llm::TextContent>("result"), llm::MakeContent<llm::ImageContent>("https://x.test/a.png")});
  std::vector<llm::Message> msgs = {imageMessage(llm::Role::User, "https://x.test/u.png"), mixed,
                                    imageMessage(llm::Role::Tool, "https://x.test/b.png")};
  auto a = WithImageURLAdapterFetcher(inner, Fetcher{.Origins = {"https://x.test"}});
  EXPECT_TRUE(base::Is(drain(a->Generate(base::Context::Background(), msgs, {})), base::ErrEOF));
  ASSERT_EQ(inner->seen.size(), 3u);
  EXPECT_EQ(imageURL(inner->seen[0]), "https://x.test/u.png");
  auto* kept = std::get_if<llm::MultimodalContent>(inner->seen[1].Content.get());
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(kept->Parts.size(), 1u);
  EXPECT_EQ(kept->Parts[0]->Text(), "result");
  auto* placeholder = std::get_if<llm::TextContent>(inner->seen[2].Content.get());
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(placeholder->Value, "[图片已省略：当前模型不支持图片输入。]");
}

}  // namespace
}  // namespace adk::extagent::common
