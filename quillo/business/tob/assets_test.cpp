#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <mutex>

#include "base/json.h"
#include "quillo/business/tob/client.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace quillo::business::tob {
namespace {

struct sidCredential final : core::serverapi::Credential {
  void AttachToRequest(http::Request& req) const override { req.Headers.Set("Cookie", "velo_sid=sid-1"); }
};

// pngHeader is a PNG of the given size as far as its header tells (no pixel data).
std::string pngHeader(uint32_t w, uint32_t h) {
  auto chunk = [](std::string_view type, std::string data) {
    std::string out;
    const uint32_t n = static_cast<uint32_t>(data.size());
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((n >> s) & 0xFF);
    std::string body = std::string(type) + data;
    const uint32_t crc = static_cast<uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    out += body;
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((crc >> s) & 0xFF);
    return out;
  };
  std::string ihdr;
  for (uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>((v >> s) & 0xFF);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IEND", "");
}

// A 1×1 GIF.
const std::string kGIF("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
                       "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                       43);

// fakeParley is the service and its storage at once: presigned uploads come back to it.
class ParleyAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& srv = server_.srv();
    srv.Post("/api/parley/v1/assets/presign-upload", [this](const httplib::Request& req, httplib::Response& res) {
      record("presign-upload " + req.body);
      std::lock_guard g(mu_);
      res.set_content(R"({"code":0,"data":{"upload_url":")" + server_.URL("/storage/put") + R"(","relative_key":"k1",)"
                          R"("method":")" + presignMethod_ + R"(","headers":{"cookie":"leak","x-amz-acl":"private"}}})",
                      "application/json");
    });
    srv.Put("/storage/put", [this](const httplib::Request& req, httplib::Response& res) {
      record("put cookie=" + req.get_header_value("Cookie") + " acl=" + req.get_header_value("X-Amz-Acl") +
             " type=" + req.get_header_value("Content-Type") + " bytes=" + std::to_string(req.body.size()));
      res.status = 200;
    });
    srv.Post("/api/parley/v1/assets/upload", [this](const httplib::Request& req, httplib::Response& res) {
      record("upload " + req.get_param_value("filename"));
      res.set_content(R"({"code":0,"data":{"relative_key":"hosted-1"}})", "application/json");
    });
    srv.Post("/api/parley/v1/assets/presign-download", [this](const httplib::Request& req, httplib::Response& res) {
      record("presign-download " + req.body);
      res.set_content(R"({"code":0,"data":{"items":[{"relative_key":"other","download_url":"https://d.example/o"},)"
                      R"({"relative_key":"k1","download_url":"https://d.example/k1"}]}})",
                      "application/json");
    });
    srv.Post("/zezadizo/v1/user/images/generations", [this](const httplib::Request& req, httplib::Response& res) {
      record("generate " + req.body + " app=" + req.get_header_value("X-App-Id"));
      std::lock_guard g(mu_);
      res.set_content(generation_, "application/json");
    });
    srv.Get("/generated.png", [this](const httplib::Request&, httplib::Response& res) {
      record("download");
      res.set_content(pngHeader(2, 2), "image/png");
    });
    srv.Post("/api/parley/v1/internal/picture/prepare", [this](const httplib::Request& req, httplib::Response& res) {
      record("prepare " + req.body);
      std::lock_guard g(mu_);
      res.set_content(prepared_, "application/json");
    });
    srv.Post("/api/parley/v1/internal/picture/extract", [this](const httplib::Request& req, httplib::Response& res) {
      record("extract " + req.body + " accept=" + req.get_header_value("Accept"));
      std::lock_guard g(mu_);
      res.set_content(extracted_, "text/event-stream");
    });
    server_.Start();
  }
  void record(std::string line) {
    std::lock_guard g(mu_);
    seen_.push_back(std::move(line));
  }
  std::vector<std::string> seen() {
    std::lock_guard g(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard g(mu_);
    seen_.clear();
  }
  client parley() {
    return newClient(server_.URL(""), "s1", [] { return std::make_shared<sidCredential>(); });
  }
  static std::string generationOf(const std::string& image) {
    return R"({"data":[{"b64_json":")" + rer_over::pkg::encrypt::StdEncode(image) + R"(","url":"https://never.example/x"}]})";
  }
  static std::string dataURL(std::string_view type, std::string_view bytes) {
    return "data:" + std::string(type) + ";base64," + rer_over::pkg::encrypt::StdEncode(bytes);
  }

  testsupport::ScopedEnv noPrivate_{"PRIVATE", nullptr};
  rer_over::pkg::httpclient::testing::LocalServer server_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::string presignMethod_ = "put";
  std::string generation_;
  std::string prepared_;
  std::string extracted_;
};

TEST_F(ParleyAssetsTest, PresignedUploadsGoStraightToTheStorageWithoutTheSession) {
  auto key = parley().uploadImage(base::Context::Background(), pngHeader(1, 1));
  ASSERT_OK(key);
  EXPECT_EQ(*key, "k1");
  auto lines = seen();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(R"(presign-upload {"filename":"image-)") && lines[0].ends_with(R"(.png"})"))
      << lines[0];
  EXPECT_EQ(lines[1], "put cookie= acl=private type=image/png bytes=" + std::to_string(pngHeader(1, 1).size()));

  {
    std::lock_guard g(mu_);
    presignMethod_ = "Post";
  }
  auto refused = parley().uploadImage(base::Context::Background(), pngHeader(1, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "invalid Parley presigned upload");

  for (std::string_view bad : {std::string_view(), std::string_view("just some text")}) {
    auto got = parley().uploadImage(base::Context::Background(), bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), bad.empty() ? "invalid Parley image size" : "parley asset requires image data");
  }
}

TEST_F(ParleyAssetsTest, TheServiceHostsTheAssetsWhenPrivateSaysSo) {
  testsupport::ScopedEnv hosted("PRIVATE", " TRUE ");
  auto key = parley().uploadImage(base::Context::Background(), pngHeader(1, 1));
  ASSERT_OK(key);
  EXPECT_EQ(*key, "hosted-1");
  auto url = parley().downloadURL(base::Context::Background(), "a b");
  ASSERT_OK(url);
  EXPECT_EQ(*url, server_.URL("/api/parley/v1/assets/download?key=a+b"));
  auto lines = seen();
  ASSERT_EQ(lines.size(), 1u) << "the download URL needs no request";
  EXPECT_TRUE(lines[0].starts_with("upload image-") && lines[0].ends_with(".png")) << lines[0];
}

TEST_F(ParleyAssetsTest, GenerationChecksItsRatioAndTheImagesSize) {
  auto c = parley();
  auto ratio = c.generate(base::Context::Background(), "cat", "5:4", {});
  ASSERT_FALSE(ratio);
  EXPECT_EQ(ratio.error().Text(), "unsupported image aspect ratio");
  auto edit = c.generate(base::Context::Background(), "cat", "1:1", {"https://x.example/a.png"});
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().Text(), "parley generate_image supports text-to-image only");
  EXPECT_TRUE(seen().empty()) << "nothing is sent";

  struct tc {
    std::string answer;
    std::string want;  // empty: succeeds
  } cases[] = {
      {generationOf(pngHeader(8192, 4882)), ""},
      {generationOf(pngHeader(8192, 4883)), "invalid generated image dimensions"},
      {generationOf(pngHeader(8193, 1)), "invalid generated image dimensions"},
      {R"({"data":[{"url":"https://a.example/1"},{"url":"https://a.example/2"}]})",
       "ZEZAdizo returned no valid generated image"},
      {R"({"data":[{"url":"https://a.example/1"}],"error":""})", "ZEZAdizo returned no valid generated image"},
      {R"({"data":[{"url":"https://a.example/1"}],"error":{}})", "ZEZAdizo returned no valid generated image"},
      {R"({"data":[{"b64_json":"@@"}]})", "invalid ZEZAdizo image encoding"},
      {R"({"data":[{"url":"ftp://a.example/1"}],"error":null})", "invalid ZEZAdizo image URL"},
  };
  for (const auto& cs : cases) {
    {
      std::lock_guard g(mu_);
      generation_ = cs.answer;
    }
    auto got = c.generate(base::Context::Background(), "cat", "", {});
    if (cs.want.empty()) {
      ASSERT_OK(got) << cs.answer.substr(0, 80);
      EXPECT_EQ(got->Width, 8192);
      EXPECT_EQ(got->Height, 4882);
      EXPECT_EQ(got->URL, "https://d.example/k1");
    } else {
      ASSERT_FALSE(got) << cs.answer.substr(0, 80);
      EXPECT_EQ(got.error().Text(), cs.want);
    }
  }
  auto lines = seen();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"(generate {"prompt":"cat","n":1} app=parley)") << "no size without a ratio";
  for (const auto& l : lines) EXPECT_NE(l, "download") << "the base64 data wins over the URL";
}

TEST_F(ParleyAssetsTest, AGeneratedGIFIsStoredAsAMarkedJPEG) {
  {
    std::lock_guard g(mu_);
    generation_ = generationOf(kGIF);
  }
  auto got = parley().generate(base::Context::Background(), "cat", "16:9", {});
  ASSERT_OK(got);
  auto lines = seen();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"(generate {"prompt":"cat","size":"1344x768","n":1} app=parley)");
  EXPECT_TRUE(lines[1].ends_with(R"(.jpeg"})")) << lines[1];
  EXPECT_NE(lines[2].find("type=image/jpeg"), std::string::npos) << lines[2];
}

TEST_F(ParleyAssetsTest, PicturesArePreparedBySourceOrPosition) {
  auto c = parley();
  const std::string png = dataURL("image/png", pngHeader(1, 1));
  auto text = c.prepare(base::Context::Background(), {dataURL("text/plain", "hello")});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Text(), "invalid picture input");
  auto noBase64 = c.prepare(base::Context::Background(), {"data:image/png,xyz"});
  ASSERT_FALSE(noBase64);
  EXPECT_EQ(noBase64.error().Text(), "invalid picture input");
  auto empty = c.prepare(base::Context::Background(), {"data:image/png;base64,"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "invalid Parley image size");
  EXPECT_TRUE(seen().empty()) << "nothing is uploaded";

  // Both pictures upload as "k1"; the answer's sources pick the images.
  struct tc {
    std::string answer;
    std::string want;  // empty: two references, keys as given
    std::vector<std::string> wantKeys;
  } cases[] = {
      {R"({"code":0,"data":{"images":[{"url":"https://i.example/a","relative_key":"ra"},{"url":"https://i.example/b","relative_key":"rb"}]}})",
       "", {"parley-asset:ra", "parley-asset:rb"}},
      {R"({"code":0,"data":{"images":[{"url":"https://i.example/a","relative_key":"ra","source":"k1"},{"url":"https://i.example/b","relative_key":"rb","source":"k1"}]}})",
       "", {"parley-asset:rb", "parley-asset:rb"}},
      {R"({"code":0,"data":{"images":[{"url":"https://i.example/a","relative_key":"ra","source":"zz"},{"url":"https://i.example/b","relative_key":"rb","source":"zz"}]}})",
       "picture prepare returned no result for an input image", {}},
      {R"({"code":0,"data":{"images":[{"url":"https://i.example/a","relative_key":"ra"}]}})",
       "picture prepare did not resolve all images", {}},
      {R"({"code":0,"data":{"images":[{"url":"ftp://i.example/a","relative_key":"ra"},{"url":"https://i.example/b","relative_key":"rb"}]}})",
       "picture prepare returned an invalid image reference", {}},
  };
  for (const auto& cs : cases) {
    {
      std::lock_guard g(mu_);
      prepared_ = cs.answer;
    }
    auto got = c.prepare(base::Context::Background(), {png, png});
    if (!cs.want.empty()) {
      ASSERT_FALSE(got) << cs.answer;
      EXPECT_EQ(got.error().Text(), cs.want);
      continue;
    }
    ASSERT_OK(got) << cs.answer;
    std::vector<std::string> keys;
    for (const auto& part : *got)
      keys.push_back(std::get<rer_over::ollmagent::llm::ImageRefContent>(*part).Key);
    EXPECT_EQ(keys, cs.wantKeys) << cs.answer;
  }
  bool sent = false;
  for (const auto& l : seen()) sent = sent || l == R"(prepare {"picture_inputs":["k1","k1"],"session_id":"s1"})";
  EXPECT_TRUE(sent);
}

TEST_F(ParleyAssetsTest, ExtractReadsTheDoneEventOfTheStream) {
  const std::string png = dataURL("image/png", pngHeader(1, 1));
  {
    std::lock_guard g(mu_);
    extracted_ = "event: progress\ndata: {}\n\nevent: done\ndata: {\"text\":\"a cat\",\"source\":\"vlm\"}\n\n";
  }
  auto got = parley().extract(base::Context::Background(), {png}, "  ");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "[source=vlm]\na cat");
  bool sent = false;
  for (const auto& l : seen())
    sent = sent || l == R"(extract {"picture_inputs":["k1"],"session_id":"s1","user_input":"请描述图片中的内容。"} accept=text/event-stream, application/json)";
  EXPECT_TRUE(sent);
}

TEST(ParleyExtractStreamTest, EventsAndTheirFailures) {
  struct stringReader final : base::Reader {
    explicit stringReader(std::string s) : text(std::move(s)) {}
    base::Result<size_t> Read(std::span<char> buf) override {
      if (at >= text.size()) return std::unexpected(base::ErrEOF);
      const size_t n = std::min(buf.size(), text.size() - at);
      std::copy_n(text.data() + at, n, buf.data());
      at += n;
      return n;
    }
    std::string text;
    size_t at = 0;
  };
  struct tc {
    std::string stream;
    std::string want;
    bool ok;
  } cases[] = {
      {"event: done\r\ndata: {\"text\":\"line\",\r\ndata: \"source\":\"ocr\"}\r\n\r\n", "[source=ocr]\nline", true},
      {"event: done\ndata: {\"text\":\" t \",\"source\":\"vlm\"}", "[source=vlm]\n t ", true},
      {"event: done\ndata: {\"text\":\"t\",\"source\":\"OCR\"}\n\n", "invalid Picture extract done event", false},
      {"event: error\ndata: {\"code\":0}\n\n", "picture extract business error 0", false},
      {"event: error\ndata: nope\n\n", "invalid Picture extract error event", false},
      {"event: progress\ndata: {}\n\n", "picture extract ended before its done event", false},
      {"data: " + std::string(4 << 20, 'x') + "\n\n", "picture extract line too long", false},
      {[] {
         std::string s;
         for (int i = 0; i <= (2 << 20); ++i) s += "x\n";
         return s;
       }(),
       "picture extract response exceeds size limit", false},
  };
  for (const auto& c : cases) {
    stringReader r(c.stream);
    auto got = extractText(r);
    if (c.ok) {
      ASSERT_OK(got) << c.stream.substr(0, 60);
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.stream.substr(0, 60);
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace quillo::business::tob
