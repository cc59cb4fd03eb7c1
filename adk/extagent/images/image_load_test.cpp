#include "adk/extagent/images/image_load.h"

#include <gtest/gtest.h>

#include <atomic>

#include "adk/extagent/hostops/test_fakes.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"

namespace adk::extagent::common {
namespace {

const base::Context bg;

// A local image server; tests reach it through a plain client, since the default client refuses
// loopback addresses.
class ImageServer : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.srv().Get("/img", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      const auto n = std::stoll(req.get_param_value("n"));
      res.set_content(std::string(size_t(n), 'x'), req.get_param_value("type"));
    });
    srv.srv().Get("/bytes", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      res.set_content(body, req.get_param_value("type"));
    });
    srv.srv().Get("/missing", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.status = 404;
    });
    srv.Start();
  }
  ImageLoadOptions plain() { return {.Client = rer_over::pkg::httpclient::NewClient()}; }

  rer_over::pkg::httpclient::testing::LocalServer srv;
  std::atomic<int> hits{0};
  std::string body;
};

TEST_F(ImageServer, DownloadLimitIsFortyMebibytes) {
  auto ok = LoadImageBytes(bg, "url", "", srv.URL("/img?n=41943040&type=IMAGE/PNG"), nullptr, "", plain());
  ASSERT_OK(ok);
  EXPECT_EQ(ok->Data.size(), 41943040u);
  EXPECT_EQ(ok->Format, "png");
  auto over = LoadImageBytes(bg, "", "", srv.URL("/img?n=41943041&type=image/png"), nullptr, "", plain());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "图片大小超过限制(40MB)");
}

TEST_F(ImageServer, FormatFromContentTypeOrBytes) {
  body = std::string("\x89PNG\r\n\x1a\n", 8);
  struct Case {
    std::string type, want, wantErr;
  };
  const Case cases[] = {
      {"image/jpeg; charset=binary", "jpeg", ""},
      {"image/svg+xml", "svg+xml", ""},
      {"application/octet-stream", "png", ""},
      {"text/html", "png", ""},
  };
  for (const auto& c : cases) {
    auto got = LoadImageBytes(bg, "url", "", srv.URL("/bytes?type=" + base::QueryEscape(c.type)), nullptr, "",
                              plain());
    ASSERT_OK(got) << c.type;
    EXPECT_EQ(got->Format, c.want) << c.type;
  }
  body = "not an image";
  const std::string url = srv.URL("/bytes?type=text/plain");
  auto unknown = LoadImageBytes(bg, "url", "", url, nullptr, "", plain());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrUnrecognizedImageType));
  EXPECT_EQ(unknown.error().Text(), "无法识别的图片类型: url=" + url);

  auto missing = LoadImageBytes(bg, "url", "", srv.URL("/missing"), nullptr, "", plain());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "HTTP 404");
}

TEST_F(ImageServer, DefaultClientRefusesLoopback) {
  auto got = LoadImageBytes(bg, "url", "", srv.URL("/img?n=10&type=image/png"), nullptr, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(hits.load(), 0) << "nothing reached the local server";
}

TEST(ImageLoad, OnlyWebAddressesAreFetched) {
  for (std::string url :
       {"file:///etc/passwd", "ftp://example.com/a.png", "gopher://x/y", "/local/path.png"}) {
    auto got =
        LoadImageBytes(bg, "url", "", url, nullptr, "", {.Client = rer_over::pkg::httpclient::NewClient()});
    ASSERT_FALSE(got) << url;
  }
}

TEST(ImageLoad, SourceTypeAndArguments) {
  testing::FakeFS fs;
  struct Case {
    std::string type, path, url, wantErr;
  };
  const Case cases[] = {
      {"", "", "", "type 为 path 时未提供 path"},
      {"path", "", "http://x/a.png", "type 为 path 时未提供 path"},
      {"url", "/a.png", "", "type 为 url 时未提供 url"},
      {"URL", "", "http://x/a.png", "不支持的 type: URL"},
      {"file", "/a.png", "", "不支持的 type: file"},
  };
  for (const auto& c : cases) {
    auto got = LoadImageBytes(bg, c.type, c.path, c.url, &fs, "/w");
    ASSERT_FALSE(got) << c.type;
    EXPECT_EQ(got.error().Text(), c.wantErr);
  }
}

TEST(ImageLoad, FileContents) {
  namespace encrypt = rer_over::pkg::encrypt;
  const std::string png = testing::SolidImage(2, 2, "png", 1, 2, 3);
  testing::FakeFS fs;
  fs.Files["/w/a.webp.png"] = "  data:image/webp;base64," + encrypt::StdEncode("RIFF....WEBPVP8 ") + "\n";
  fs.Files["/w/pic.JPG"] = encrypt::StdEncode("hello image") + "\n";
  fs.Files["/w/pic"] = encrypt::StdEncode(png);
  fs.Files["/w/raw.png"] = " \x89PNG raw bytes, not base64! \n";
  fs.Files["/w/unknown.txt"] = "plain text";
  fs.Files["/w/svg"] = "data:image/svg+xml;base64," + encrypt::StdEncode("<svg/>");
  fs.Files["/w/nomedia"] = "data:;base64," + encrypt::RawStdEncode(png);

  struct Case {
    std::string path, wantData, wantFormat;
  };
  const Case cases[] = {
      {"a.webp.png", "RIFF....WEBPVP8 ", "webp"},
      {"pic.JPG", "hello image", "jpeg"},
      {"pic", png, "png"},
      {"raw.png", " \x89PNG raw bytes, not base64! \n", "png"},
      {"svg", "<svg/>", "svg+xml"},
      {"nomedia", png, "png"},
  };
  for (const auto& c : cases) {
    auto got = LoadImageBytes(bg, "path", c.path, "", &fs, "/w");
    ASSERT_OK(got) << c.path;
    EXPECT_EQ(got->Data, c.wantData) << c.path;
    EXPECT_EQ(got->Format, c.wantFormat) << c.path;
  }
  auto unknown = LoadImageBytes(bg, "path", "unknown.txt", "", &fs, "/w");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "无法识别的图片类型: path=unknown.txt");
  EXPECT_TRUE(base::Is(unknown.error(), ErrUnrecognizedImageType));
}

TEST(ImageLoad, PathsAndReadFailures) {
  testing::FakeFS fs;
  fs.Files["/w/a/b.png"] = "\x89PNG....";
  fs.Files["C:/x.png"] = "\x89PNG....";
  fs.Files["\\\\srv\\x.png"] = "\x89PNG....";
  fs.Files["/w/empty.png"] = "";
  for (std::string p : {"a/b.png", "C:/x.png", "\\\\srv\\x.png"})
    EXPECT_OK(LoadImageBytes(bg, "path", p, "", &fs, "/w"));
  EXPECT_EQ(fs.Calls(),
            (std::vector<std::string>{"read /w/a/b.png", "read C:/x.png", "read \\\\srv\\x.png"}));

  auto empty = LoadImageBytes(bg, "path", "empty.png", "", &fs, "/w");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "图片内容为空");

  fs.ReadErrText = "权限不足";
  auto text = LoadImageBytes(bg, "path", "a/b.png", "", &fs, "/w");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Text(), "读取图片失败: 权限不足");

  const base::Error cause = base::New("operation failed");
  fs.ReadErr = cause;
  auto err = LoadImageBytes(bg, "path", "a/b.png", "", &fs, "/w");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "读取图片失败: operation failed");
  EXPECT_TRUE(base::Is(err.error(), cause));
}

TEST(ImageLoad, SniffingAndAbsolutePaths) {
  struct Case {
    std::string bytes, want;
  };
  const Case cases[] = {
      {std::string("\x89PNG", 4), "png"},
      {"\xFF\xD8\xFF\xE0", "jpeg"},
      {"GIF89a", "gif"},
      {std::string("BM\0\0", 4), "bmp"},
      {std::string("RIFF\0\0\0\0WEBP", 12), "webp"},
      {std::string("II*\0", 4), "tiff"},
      {std::string("MM\0*", 4), "tiff"},
      {std::string("\0\0\1\0", 4), "ico"},
      {std::string("\0\0\1", 3), ""},
      {std::string("RIFF\0\0\0\0WEB", 11), ""},
      {"GIF", ""},
      {"text", ""},
  };
  for (const auto& c : cases) {
    auto got = MimeFromBytes(c.bytes);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.bytes;
    } else {
      ASSERT_OK(got) << c.bytes;
      EXPECT_EQ(*got, c.want);
    }
  }
  for (std::string p : {"/a", "\\\\srv\\x", "C:\\x", "c:/x"}) EXPECT_TRUE(IsAbsPath(p)) << p;
  for (std::string p : {"", "a/b", "C:", "C:x", "1:/x", "\\x"}) EXPECT_FALSE(IsAbsPath(p)) << p;
}

TEST(ImageLoad, ForModel) {
  namespace encrypt = rer_over::pkg::encrypt;
  testing::FakeFS fs;
  const std::string small = testing::SolidImage(16, 8, "png", 10, 20, 30);
  const std::string large = testing::SolidImage(1600, 1200, "jpeg", 200, 100, 50);
  fs.Files["/w/small.png"] = small;
  fs.Files["/w/large.jpg"] = large;
  fs.Files["/w/vector"] = "data:image/svg+xml;base64," + encrypt::StdEncode("<svg/>");

  auto s = LoadImageForModel(bg, "path", "small.png", "", 1, &fs, "/w");
  ASSERT_OK(s);
  EXPECT_EQ(s->Data, small) << "small images pass unchanged";
  EXPECT_EQ(s->Format, "png");

  auto l = LoadImageBase64WithCount(bg, "path", "large.jpg", "", 2, &fs, "/w");
  ASSERT_OK(l);
  EXPECT_EQ(l->Format, "jpeg");
  auto decoded = encrypt::StdDecode(l->Data);
  ASSERT_OK(decoded);
  auto shrunk = rer_over::pkg::imageutil::CompressImage(*decoded, {});
  ASSERT_OK(shrunk);
  EXPECT_LE(int64_t(shrunk->OriginalWidth) * shrunk->OriginalHeight, 600'000);

  auto svg = LoadImageForModel(bg, "path", "vector", "", 1, &fs, "/w");
  ASSERT_FALSE(svg);
  EXPECT_EQ(svg.error().Text(), "不支持的图片类型: svg+xml");

  fs.Files["/w/broken.png"] = "\x89PNG not really";
  auto broken = LoadImageForModel(bg, "path", "broken.png", "", 1, &fs, "/w");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("图片压缩失败: ")) << broken.error().Text();

  auto [cctx, cancel] = base::WithCancel(bg);
  cancel();
  auto canceled = CompressViewImage(cctx, small, 1);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(base::Is(canceled.error(), base::Canceled));
}

}  // namespace
}  // namespace adk::extagent::common
