#include <gtest/gtest.h>

#include <atomic>

#include "rer-over/pkg/httpclient/core/testing.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"

namespace rer_over::pkg::httpclient {
namespace {

using testing::Gate;
using testing::LocalServer;

const std::string kBody = "hello, world\n";
// sha256 of kBody, hexadecimal and Base64.
const std::string kSHA256 = "853ff93762a06ddbf722c4ebe9ddd66d8f63ddaea97f521c3ecc20da7c976020";
const std::string kSHA256B64 = "hT/5N2Kgbdv3IsTr6d3WbY9j3a6pf1IcPswg2nyXYCA=";

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s.srv().Get("/file", [](const httplib::Request&, httplib::Response& res) { res.set_content(kBody, "text/plain"); });
    s.srv().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not\r\nhere\n", "text/plain");
    });
    s.srv().Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        sink.write("abcd", 4);
        release.Wait();
        sink.done();
        return true;
      });
    });
    s.srv().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        const std::string chunk(10000, 'b');
        for (int i = 0; i < 5; ++i) sink.write(chunk.data(), chunk.size());
        sink.done();
        return true;
      });
    });
    s.Start();
  }
  void TearDown() override { release.Open(); }

  Request get(const std::string& path) { return *NewRequest(base::Context::Background(), "GET", s.URL(path)); }
  static const Error* code(const base::Error& err) { return base::As<Error>(err); }

  Gate release;
  LocalServer s;
  core::testing::CaptureLog cap{"INFO"};
};

// A download asks for the file's own bytes, not a compressed form of them (the server compresses
// text when a request offers codings): the length the server announces is the file's.
TEST_F(DownloadTest, AFileIsAskedForAsItIs) {
  const std::string text(200000, 'z');
  std::atomic<bool> offered{false};
  LocalServer c;
  c.srv().Get("/text", [&](const httplib::Request& req, httplib::Response& res) {
    offered = req.get_header_value("Accept-Encoding") == "identity";
    res.set_content(text, "text/plain");
  });
  c.Start();
  base::StringWriter w;
  auto h = Download(*NewRequest(base::Context::Background(), "GET", c.URL("/text")), w,
                    {.DigestType = "sha256",
                     .Digest = "806c53b3aab21811d00bd0c0d9e33726fdd7c08de88df0d98252f69a4f120a74",
                     .LimitSize = 1 << 20});
  ASSERT_OK(h);
  EXPECT_TRUE(offered);
  EXPECT_EQ(w.str().size(), text.size());
  EXPECT_EQ(h->Get("Content-Length"), std::to_string(text.size()));
}

TEST_F(DownloadTest, ChecksumMatchesInHexAndBase64) {
  base::StringWriter w;
  auto h = Download(get("/file"), w, {.DigestType = "SHA256", .Digest = kSHA256});
  ASSERT_OK(h);
  EXPECT_EQ(w.str(), kBody);
  EXPECT_EQ(h->Get("Content-Type"), "text/plain");
  base::StringWriter w2;
  EXPECT_OK(Download(get("/file"), w2,
                     {.DigestType = "sha256", .Digest = kSHA256B64, .DigestResultFormat = "base64"}));
}

TEST_F(DownloadTest, ChecksumMismatchUpperCaseHexDoesNotMatch) {
  std::string upper = kSHA256;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  base::StringWriter w;
  auto h = Download(get("/file"), w, {.DigestType = "sha256", .Digest = upper});
  ASSERT_FALSE(h);
  ASSERT_NE(code(h.error()), nullptr);
  EXPECT_EQ(code(h.error())->Code, "download checksum mismatch");
  EXPECT_EQ(code(h.error())->Message, "checksum format: hex, expect: " + upper + ", actual: " + kSHA256);
  EXPECT_NE(cap.log().Text().find("download checksum fail. error: checksum format: hex"), std::string::npos);
}

TEST_F(DownloadTest, UnknownOrEmptyDigestTypeWithADigestIsRefused) {
  for (const char* type : {"", "crc32"}) {
    base::StringWriter w;
    auto h = Download(get("/file"), w, {.DigestType = type, .Digest = kSHA256});
    ASSERT_FALSE(h) << type;
    EXPECT_EQ(code(h.error())->Code, "download digest type unsupported");
    EXPECT_EQ(w.str(), "");
  }
}

TEST_F(DownloadTest, StalledBodyFailsWithReadTimeout) {
  base::StringWriter w;
  auto h = Download(get("/stall"), w, {.ReadTimeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(h);
  ASSERT_NE(code(h.error()), nullptr) << h.error().Text();
  EXPECT_EQ(code(h.error())->Code, "download read timeout");
  EXPECT_EQ(code(h.error())->Message, "timeout:0.2");
  EXPECT_EQ(w.str(), "abcd");
  EXPECT_NE(cap.log().Text().find("download read timeout. timeout: 200ms"), std::string::npos);
}

TEST_F(DownloadTest, ExpectedSizeReachedEndsWithoutWaitingForTheEnd) {
  base::StringWriter w;
  auto h = Download(get("/stall"), w, {.Size = 4});  // the server never ends this body by itself
  ASSERT_OK(h);
  EXPECT_EQ(w.str(), "abcd");
}

TEST_F(DownloadTest, SizeLimits) {
  base::StringWriter w;
  auto byLength = Download(get("/file"), w, {.LimitSize = 5});
  ASSERT_FALSE(byLength);
  EXPECT_EQ(byLength.error().Text(), "download file size lager than limit. size: 0, content-length: 13, limit: 5");

  base::StringWriter w2;
  auto byReading = Download(get("/big"), w2, {.LimitSize = 20000});
  ASSERT_FALSE(byReading);
  ASSERT_NE(code(byReading.error()), nullptr);
  EXPECT_EQ(code(byReading.error())->Code, "download size exceed limit");
  EXPECT_TRUE(code(byReading.error())->Message.starts_with("read: ")) << code(byReading.error())->Message;
  EXPECT_LE(w2.str().size(), 20000u);
}

TEST_F(DownloadTest, BadStatusLogsEscapedSnippetWithMaskedHost) {
  base::StringWriter w;
  auto h = Download(get("/missing"), w);
  ASSERT_FALSE(h);
  ASSERT_NE(code(h.error()), nullptr);
  EXPECT_EQ(code(h.error())->Code, "download response bad status");
  EXPECT_EQ(code(h.error())->Status, 404);
  auto recs = cap.log().Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["msg"],
            "download failed. url: http://****/missing, status code: 404, header: "
            "map[Connection:[close] Content-Length:[10] Content-Type:[text/plain]], data: not\\nhere\\n");
}

TEST_F(DownloadTest, CancelledContextMapsToCanceled) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto req = *NewRequest(ctx, "GET", s.URL("/stall"));
  cancel();
  base::StringWriter w;
  auto h = Download(std::move(req), w);
  ASSERT_FALSE(h);
  ASSERT_NE(code(h.error()), nullptr);
  EXPECT_EQ(code(h.error())->Code, "download request canceled");
}

}  // namespace
}  // namespace rer_over::pkg::httpclient
