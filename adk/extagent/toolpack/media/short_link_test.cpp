#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "adk/extagent/toolpack/media/generate_image.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"

namespace adk::extagent::toolpack::media {
namespace {

namespace httputil = ::rer_over::qvoclients::httputil;

// shortLinkService answers each form by the URL it names: ".../fail" 500, ".../empty" an empty
// key, ".../junk" a body that is no JSON, ".../big" a reply past 4096 bytes, anything else "k1".
class ShortLinkService : public ::testing::Test {
 protected:
  void SetUp() override {
    server.srv().Post("/api/smartdesk/v1/short_link", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard g(mu);
        seen.push_back(req);
      }
      const std::string url = req.get_param_value("original_url");
      if (url.ends_with("/fail")) {
        res.status = 500;
      } else if (url.ends_with("/empty")) {
        res.set_content(R"({"short_link":""})", "application/json");
      } else if (url.ends_with("/junk")) {
        res.set_content("<html>", "text/html");
      } else if (url.ends_with("/big")) {
        res.set_content(R"({"short_link":"k1","pad":")" + std::string(5000, 'x') + R"("})", "application/json");
      } else {
        res.set_content(R"({"short_link":"k1"})", "application/json");
      }
    });
    server.Start();
    cfg.Endpoint = server.URL("/api/smartdesk/v1/short_link");
    cfg.HTTPClient = std::make_shared<httputil::HTTPClient>(
        httputil::HTTPClient{.Client = rer_over::pkg::httpclient::NewClient()});
  }
  std::vector<httplib::Request> requests() {
    std::lock_guard g(mu);
    return seen;
  }

  rer_over::pkg::httpclient::testing::LocalServer server;
  ImageShortLinkConfig cfg;
  std::mutex mu;
  std::vector<httplib::Request> seen;
};

TEST_F(ShortLinkService, PostsTheURLAsAFormWithoutUserIdentity) {
  cfg.Prefix = "https://s.test/l///";
  auto got = cfg.Shorten(base::Context::Background(), "https://img.test/a b.png?x=1&y=2");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "https://s.test/l/k1");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].get_header_value("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].body, "original_url=https%3A%2F%2Fimg.test%2Fa+b.png%3Fx%3D1%26y%3D2");
  EXPECT_FALSE(reqs[0].has_header("Cookie"));
  EXPECT_FALSE(reqs[0].has_header("X-Qvo-Accesstoken"));
  EXPECT_FALSE(reqs[0].has_header("Authorization"));
}

TEST_F(ShortLinkService, ALinkOfItsOwnPrefixWithAPlainKeyIsKept) {
  cfg.Prefix = "https://s.test/l";
  struct {
    std::string url;
    bool sent;
  } cases[] = {
      {"https://s.test/l/abc123", false},
      {"https://s.test/l/abc?x=1", true},
      {"https://s.test/l/a/b", true},
      {"https://s.test/l/a%20b", true},
      {"https://s.test/l/", true},
      {"https://other.test/l/abc", true},
  };
  for (const auto& c : cases) {
    const size_t before = requests().size();
    auto got = cfg.Shorten(base::Context::Background(), c.url);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.sent ? "https://s.test/l/k1" : c.url) << c.url;
    EXPECT_EQ(requests().size() - before, c.sent ? 1u : 0u) << c.url;
  }
}

TEST_F(ShortLinkService, TheDefaultsLiveOnTheBackendHost) {
  ImageShortLinkConfig d{.HTTPClient = cfg.HTTPClient, .Host = server.URL("")};
  auto got = d.Shorten(base::Context::Background(), "https://img.test/a.png");
  ASSERT_OK(got);
  EXPECT_EQ(*got, server.URL("/api/smartdesk/v1/short_link/k1"));
  // A link it handed out is recognised by the default prefix.
  auto again = d.Shorten(base::Context::Background(), *got);
  ASSERT_OK(again);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(ShortLinkService, FailuresNameTheirCause) {
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  ImageShortLinkConfig noClient{.Endpoint = cfg.Endpoint};
  ImageShortLinkConfig unreachable = cfg;
  unreachable.Endpoint = "http://127.0.0.1:1/api/smartdesk/v1/short_link";
  struct {
    const ImageShortLinkConfig* cfg;
    base::Context ctx;
    std::string url;
    std::string want;
  } cases[] = {
      {&cfg, base::Context::Background(), "https://img.test/fail", "short link: HTTP 500"},
      {&cfg, base::Context::Background(), "https://img.test/empty", "short link: invalid response"},
      {&cfg, base::Context::Background(), "https://img.test/junk", "short link: invalid response"},
      {&cfg, base::Context::Background(), "https://img.test/big", "short link: invalid response"},
      {&noClient, base::Context::Background(), "https://img.test/a", "short link: HTTP client is required"},
      {&unreachable, base::Context::Background(), "https://img.test/a", "short link: request failed"},
      {&cfg, cancelled, "https://img.test/a", base::Canceled.Text()},
  };
  for (const auto& c : cases) {
    auto got = c.cfg->Shorten(c.ctx, c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().Text(), c.want) << c.url;
  }
}

TEST_F(ShortLinkService, AnImageThatCannotBeShortenedKeepsItsURLWithAWarning) {
  GenerateImageResult r{.Status = "success"};
  r.Images.push_back({.Index = 0, .URL = "https://img.test/ok"});
  r.Images.push_back({.Index = 1, .URL = "https://img.test/fail"});
  r.Images.push_back({.Index = 2, .URL = ""});
  cfg.Prefix = "https://s.test/l";
  cfg.apply(base::Context::Background(), r);

  EXPECT_EQ(r.Images[0].URL, "https://s.test/l/k1");
  EXPECT_TRUE(r.Images[0].Warnings.empty());
  EXPECT_EQ(r.Images[1].URL, "https://img.test/fail");
  const std::string msg = "image short link unavailable: short link: HTTP 500";
  EXPECT_EQ(r.Images[1].Warnings, std::vector<std::string>{msg});
  ASSERT_EQ(r.Failures.size(), 1u);
  EXPECT_EQ(r.Failures[0].Index, 1);
  EXPECT_EQ(r.Failures[0].Stage, "short_link");
  EXPECT_EQ(r.Failures[0].Message, msg);
  EXPECT_EQ(r.Err, msg);
  EXPECT_EQ(requests().size(), 2u);  // the image without a URL asks for nothing

  GenerateImageResult empty;
  cfg.apply(base::Context::Background(), empty);
  EXPECT_EQ(requests().size(), 2u);
}

}  // namespace
}  // namespace adk::extagent::toolpack::media
