#include "adk/sandbox/exec/download.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "adk/sandbox/exec/fileops.h"
#include "base/fs.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"
#include "testsupport/pattern.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace adk::sandbox::exec {
namespace {

const std::string pngBytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(600, 'p');
const std::string pdfBytes = "%PDF-1.7\n" + std::string(100, 'd');

// sampleLines keeps each metric sample as "name label..." (the value left out: durations vary).
class sampleLines final : public telemetry::Recorder {
 public:
  void AddCounter(std::string_view n, double v, const std::vector<std::string>& l) override { add(n, v, l); }
  void ObserveHistogram(std::string_view n, double v, const std::vector<std::string>& l) override { add(n, v, l); }
  void SetGauge(std::string_view n, double v, const std::vector<std::string>& l) override { add(n, v, l); }
  std::vector<std::string> take() {
    std::lock_guard l(mu_);
    return std::exchange(lines_, {});
  }

 private:
  void add(std::string_view n, double, const std::vector<std::string>& l) {
    std::string line(n);
    for (const auto& x : l) line += " " + x;
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test server is on 127.0.0.1, which the default client refuses: these tests inject an
    // unguarded one.
    ops_.SetHTTPClient(rer_over::pkg::httpclient::NewClient());
    ops_.SetTelemetryRecorder(metrics_);
    auto serve = [this](const std::string& path, std::string body, std::string type) {
      server_.srv().Get(path, [body, type, this](const httplib::Request&, httplib::Response& res) {
        ++hits_;
        res.set_content(body, type);
      });
    };
    serve("/png", pngBytes, "application/octet-stream");
    serve("/pdf", pdfBytes, "application/pdf");
    serve("/json", R"({"a": [1, 2, 3]})", "application/json");
    serve("/empty", "", "text/csv");
    server_.srv().Get(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      res.status = std::stoi(req.matches[1]);
      res.set_content("body", "text/plain");
    });
    server_.Start();
  }
  std::string rel(const std::string& abs) const {
    return abs.starts_with(ws_.path() + "/") ? abs.substr(ws_.path().size() + 1) : abs;
  }
  // leftovers: names in dir that a download writes while it runs.
  static std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : base::fs::ReadDir(dir).value_or(std::vector<base::fs::FileInfo>{})) {
      if (e.name.starts_with(".download-")) out.push_back(e.name);
    }
    return out;
  }

  testsupport::TempDir ws_{"download-ws-"};
  FileOps ops_{ws_.path()};
  std::shared_ptr<sampleLines> metrics_ = std::make_shared<sampleLines>();
  rer_over::pkg::httpclient::testing::LocalServer server_;
  std::atomic<int> hits_{0};
};

TEST_F(DownloadTest, TargetsNameTheStoredFile) {
  ASSERT_OK(base::fs::MkdirAll(ws_.Join("docs")));
  const std::string hex8 = "[0-9a-f]{8}";
  struct Case {
    std::string url, target, pattern;  // pattern: the stored path below the workspace
  };
  const std::vector<Case> cases = {
      {"/png", "", "images/generated_" + hex8 + "\\.png"},
      {"/png", "  ", "images/generated_" + hex8 + "\\.png"},
      {"/png", "out/", "out/generated\\.png"},
      {"/png", "out/", "out/generated_" + hex8 + "\\.png"},  // the name is taken now
      {"/png", "out\\\\//", "out/generated_" + hex8 + "\\.png"},
      {"/png", "/", "generated\\.png"},  // the workspace, not the root
      {"/pdf", "report", "report\\.pdf"},
      {"/png", "report.txt", "report\\.txt"},
      {"/png", "docs", "docs/generated\\.png"},  // an existing folder
      {"/pdf", "report", "report_" + hex8 + "\\.pdf"},
  };
  for (const Case& c : cases) {
    DownloadFileResult r =
        ops_.DownloadFileDetailedContext(base::Context::Background(), server_.URL(c.url), c.target);
    ASSERT_EQ(r.Err, "") << c.target;
    EXPECT_TRUE(testsupport::Matches(rel(r.Path), c.pattern)) << c.target << " -> " << r.Path;
    EXPECT_EQ(base::fs::ReadFile(r.Path).value_or("?"), c.url == "/pdf" ? pdfBytes : pngBytes) << c.target;
    EXPECT_EQ(r.Size, int64_t(c.url == "/pdf" ? pdfBytes.size() : pngBytes.size())) << c.target;
    struct stat st {};
    ASSERT_EQ(::stat(r.Path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the temporary file's permission stays";
  }
  EXPECT_EQ(leftovers(ws_.Join("out")), std::vector<std::string>{});
  // An absolute target is used as given.
  testsupport::TempDir elsewhere{"download-abs-"};
  DownloadFileResult abs = ops_.DownloadFileDetailedContext(base::Context::Background(), server_.URL("/pdf"),
                                                            elsewhere.Join("a/b"));
  EXPECT_EQ(abs.Err, "");
  EXPECT_EQ(abs.Path, elsewhere.Join("a/b.pdf"));
}

TEST_F(DownloadTest, TheContentTheHeaderAndTheURLChooseTheExtension) {
  const std::string unknown = std::string("\x01\x02\x03\x04", 4);
  struct Case {
    std::string peeked, contentType, url, ext;
  };
  const std::vector<Case> cases = {
      {pngBytes, "application/octet-stream", "http://h/x", ".png"},  // the bytes decide
      {pngBytes, "text/html", "http://h/x.gif", ".png"},
      {R"({"a":1})", "application/json", "http://h/x", ".json"},  // sniffed as text: the header decides
      {"plain words", "text/plain; charset=utf-8", "http://h/x", ".txt"},
      {unknown, "application/octet-stream", "http://h/pic.GIF?x=1", ".gif"},
      {unknown, "", "http://h/x", ".bin"},
      {unknown, "", "http://h/a.webp?alt=b.jpg", ".jpg"},  // the fixed order, not the position
      {unknown, "", "http://h/a?f=.jpeg", ".jpeg"},
      {"plain words", "", "http://h/x", ".txt"},  // the generic sniffed type as the last word
      {"<?xml version='1.0'?><a/>", "application/weird", "http://h/x", ".xml"},
      {"", "IMAGE/SVG+XML ; charset=utf-8", "http://h/x", ".svg"},
      {"", "", "http://h/x", ".bin"},
      {"", "text/csv;;", "http://h/x", ".csv"},  // a malformed value still gives its type
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::downloadExtension(c.peeked, c.contentType, c.url), c.ext) << c.contentType << " " << c.url;
  }
}

TEST(DownloadMediaType, ParsesTypeAndParameters) {
  auto plain = internal::ParseMediaTypeParams(R"(Text/HTML; Charset="utf-8"; q="a \"b\"")");
  ASSERT_OK(plain);
  EXPECT_EQ(plain->Type, "text/html");
  EXPECT_EQ(plain->Params, (std::map<std::string, std::string>{{"charset", "utf-8"}, {"q", "a \"b\""}}));

  auto continued = internal::ParseMediaTypeParams(
      "message/external-body; access-type=URL; URL*0=\"ftp://\"; URL*1=\"cs.utk.edu/pub\"; "
      "title*0*=us-ascii'en'This%20is%20; title*1*=%2A%2A%2Afun%2A%2A%2A; name*=UTF-8''%E2%82%AC");
  ASSERT_OK(continued);
  EXPECT_EQ(continued->Params,
            (std::map<std::string, std::string>{{"access-type", "URL"},
                                                {"name", "\xE2\x82\xAC"},
                                                {"title", "This is ***fun***"},
                                                {"url", "ftp://cs.utk.edu/pub"}}));

  for (std::string_view bad : {"", "text/", "text/html extra", "text/plain; x", "a/b; c=1; c=2", "a/b; c=\"open"}) {
    EXPECT_FALSE(internal::ParseMediaTypeParams(bad)) << bad;
  }
  EXPECT_OK(internal::ParseMediaTypeParams("text/plain;"));

  // A value that does not parse still gives the text before its first ";".
  EXPECT_EQ(internal::parseMediaType(" Foo Bar ; x"), "foo bar");
  EXPECT_EQ(internal::parseMediaType(""), "");
}

TEST_F(DownloadTest, AnEmptyBodyStoresAnEmptyFile) {
  DownloadFileResult r =
      ops_.DownloadFileDetailedContext(base::Context::Background(), server_.URL("/empty"), "data/table");
  ASSERT_EQ(r.Err, "");
  EXPECT_EQ(rel(r.Path), "data/table.csv");
  EXPECT_EQ(r.Size, 0);
  EXPECT_EQ(base::fs::ReadFile(r.Path).value_or("?"), "");
}

TEST_F(DownloadTest, FailuresStoreNothingAndAreCountedOnce) {
  struct Case {
    std::string url, err, sample;  // sample: the counter's labels after "download file_download GET"
  };
  const std::vector<Case> cases = {
      {server_.URL("/status/404"), "HTTP 404", "failure 404 4xx other"},
      {server_.URL("/status/201"), "HTTP 201", "failure 201 2xx other"},
      {server_.URL("/status/204"), "HTTP 204", "failure 204 2xx other"},
      {"file:///etc/hostname", "invalid URL: only http/https URLs with non-empty host are allowed",
       "failure 0 0 other"},
      {server_.URL("/json"), "", "success 200 2xx none"},
  };
  for (const Case& c : cases) {
    DownloadFileResult r = ops_.DownloadFileDetailedContext(base::Context::Background(), c.url, "got/file");
    EXPECT_EQ(r.Err, c.err) << c.url;
    EXPECT_EQ(base::fs::Exists(ws_.Join("got/file.json")), c.err.empty()) << c.url;
    if (!c.err.empty()) {
      EXPECT_EQ(r.Path, "") << c.url;
      EXPECT_EQ(r.Size, 0) << c.url;
    }
    const std::vector<std::string> samples = metrics_->take();
    ASSERT_EQ(samples.size(), 2u) << c.url;
    EXPECT_EQ(samples[0], "app_server_outbound_requests_total download file_download GET " + c.sample) << c.url;
    EXPECT_TRUE(samples[1].starts_with("app_server_outbound_duration_seconds download file_download GET "))
        << samples[1];
  }
  EXPECT_EQ(leftovers(ws_.Join("got")), std::vector<std::string>{});
  EXPECT_EQ(ops_.DownloadFile(base::Context::Background(), server_.URL("/status/500"), "x").Text(),
            "HTTP 500");
  EXPECT_OK(ops_.DownloadFile(base::Context::Background(), server_.URL("/png"), "x"));
}

TEST_F(DownloadTest, ABodyCutByTheTimeLimitLeavesNoFile) {
  testsupport::Gate release;
  server_.Stop();
  rer_over::pkg::httpclient::testing::LocalServer slow;
  slow.srv().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("image/png", [&](size_t, httplib::DataSink& sink) {
      sink.write(pngBytes.data(), pngBytes.size());
      (void)release.Wait();  // the rest never comes before the limit
      sink.done();
      return true;
    });
  });
  slow.Start();
  ops_.SetDownloadTimeLimitForTest(std::chrono::milliseconds(300));
  DownloadFileResult r =
      ops_.DownloadFileDetailedContext(base::Context::Background(), slow.URL("/slow"), "cut/");
  release.Open();
  EXPECT_TRUE(r.Err.starts_with("write downloaded data: ")) << r.Err;
  EXPECT_EQ(r.Path, "");
  EXPECT_FALSE(base::fs::Exists(ws_.Join("cut/generated.png")));
  EXPECT_EQ(leftovers(ws_.Join("cut")), std::vector<std::string>{});
  EXPECT_TRUE(base::fs::Exists(ws_.Join("cut"))) << "the folder made for it stays";
  const std::vector<std::string> samples = metrics_->take();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0], "app_server_outbound_requests_total download file_download GET success 200 2xx none")
      << "a failure after a 200 answer is a successful request";
}

// awaitCreated waits (bounded) until a file is created in the folder an inotify descriptor watches.
bool awaitCreated(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(testsupport::kWaitBound).count());
  return ::poll(&p, 1, ms) == 1;
}

// A file that appears at the chosen name after it was chosen (the download's temporary file
// exists) is kept; the download takes another name.
TEST_F(DownloadTest, ANameTakenMeanwhileIsNotReplaced) {
  server_.Stop();
  rer_over::pkg::httpclient::testing::LocalServer racing;
  const std::string theirs = ws_.Join("race/generated.png");
  ASSERT_OK(base::fs::MkdirAll(ws_.Join("race")));
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, ws_.Join("race").c_str(), IN_CREATE), 0);
  racing.srv().Get("/race", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("image/png", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write(pngBytes.data(), pngBytes.size());
        return true;
      }
      EXPECT_TRUE(awaitCreated(watch)) << "the temporary file";
      (void)base::fs::WriteFile(theirs, "theirs");
      sink.write("tail", 4);
      sink.done();
      return true;
    });
  });
  racing.Start();
  DownloadFileResult r =
      ops_.DownloadFileDetailedContext(base::Context::Background(), racing.URL("/race"), "race/");
  ASSERT_EQ(r.Err, "");
  EXPECT_NE(r.Path, theirs);
  EXPECT_TRUE(testsupport::Matches(rel(r.Path), "race/generated_[0-9a-f]{8}\\.png")) << r.Path;
  EXPECT_EQ(base::fs::ReadFile(theirs).value_or("?"), "theirs");
  EXPECT_EQ(base::fs::ReadFile(r.Path).value_or("?"), pngBytes + "tail");
  ::close(watch);
}

TEST_F(DownloadTest, TheDefaultClientRefusesLocalAddresses) {
  FileOps guarded(ws_.path());
  guarded.SetTelemetryRecorder(metrics_);
  DownloadFileResult r =
      guarded.DownloadFileDetailedContext(base::Context::Background(), server_.URL("/png"), "");
  EXPECT_NE(r.Err, "");
  EXPECT_EQ(hits_.load(), 0) << "nothing reached the local server";
  EXPECT_FALSE(base::fs::Exists(ws_.Join("images")));
  const std::vector<std::string> samples = metrics_->take();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_TRUE(samples[0].find(" failure 0 0 ") != std::string::npos) << samples[0];
}

TEST(DownloadDeadline, ANearCallerDeadlineIsKeptAFarOneShortened) {
  base::FakeClock clock;
  const base::Duration limit = DownloadTimeLimit;
  auto [near, cancelNear] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30), clock);
  auto [kept, releaseKept] = internal::detailedDownloadContext(near, limit, clock);
  EXPECT_EQ(kept.Deadline(), clock.Now() + std::chrono::seconds(30));
  releaseKept();
  auto [far, cancelFar] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(10), clock);
  auto [cut, releaseCut] = internal::detailedDownloadContext(far, limit, clock);
  EXPECT_EQ(cut.Deadline(), clock.Now() + std::chrono::seconds(120));
  releaseCut();
  EXPECT_FALSE(far.Err()) << "releasing the derived context leaves the caller's alone";
  auto [none, releaseNone] = internal::detailedDownloadContext(base::Context::Background(), limit, clock);
  EXPECT_EQ(none.Deadline(), clock.Now() + std::chrono::seconds(120));
  releaseNone();
  cancelNear();
  cancelFar();
}

}  // namespace
}  // namespace adk::sandbox::exec
