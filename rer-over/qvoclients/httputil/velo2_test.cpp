#include <gtest/gtest.h>

#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/qvoclients/httputil/httputil.h"
#include "testsupport/scoped_env.h"

namespace rer_over::qvoclients::httputil {
namespace {

namespace encrypt = ::rer_over::pkg::encrypt;

std::string md5Hex(std::string_view s) { return encrypt::HexEncode(encrypt::MD5(s)); }
std::string sha1Hex(std::string_view s) { return encrypt::HexEncode(encrypt::SHA1(s)); }

// 1994-11-06 08:49:37 UTC, a Sunday.
base::Time signingTime() { return base::FromUnixMilli(784111777000); }

class VELO2Test : public ::testing::Test {
 protected:
  // The machine's zone must not leak into the date.
  testsupport::ScopedTimeZone tz{"Asia/Shanghai"};
  base::FakeClock clock{signingTime()};
};

TEST_F(VELO2Test, SignsTheDigestTypeAndDateWithTheSecretKey) {
  struct Case {
    const char* name;
    std::optional<std::string> body;
    std::string contentType;
    std::string wantDigest;
  };
  const std::vector<Case> cases = {
      {"no body: the request URI", std::nullopt, "", md5Hex("/api/public/v1/agent-runtime/search/web?a=1")},
      {"an empty body", std::string(), "application/json", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a JSON body", std::string(R"({"q":1})"), "application/json", md5Hex(R"({"q":1})")},
  };
  auto signer = NewVELO2Signer([] { return std::string("ak"); }, [] { return std::string("sk"); }, &clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPRequest req("POST", "%s/api/public/v1/agent-runtime/search/web", {"https://h.test:8443"});
    req.Query({{"a", {"1"}}});
    if (c.body) req.AddRawBody(*c.body);
    if (!c.contentType.empty()) req.AddHeader("content-type", c.contentType);
    signer->Sign(req);
    signer->Sign(req);  // a second signature replaces the first
    const auto& h = req.Header();
    EXPECT_EQ(h.Values("Date"), (std::vector<std::string>{"Sun, 06 Nov 1994 08:49:37 GMT"}));
    EXPECT_EQ(h.Values("Content-Md5"), (std::vector<std::string>{c.wantDigest}));
    const std::string sig = sha1Hex("sk" + c.wantDigest + c.contentType + "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(h.Values("Authorization"), (std::vector<std::string>{"VELO-2:ak:" + sig}));
    EXPECT_EQ(h.Values("Access-Id"), (std::vector<std::string>{"ak"}));
  }
}

TEST_F(VELO2Test, MissingGettersSignWithEmptyKeys) {
  auto signer = NewVELO2Signer(nullptr, nullptr, &clock);
  HTTPRequest req("GET", "%s", {"https://h.test"});
  signer->Sign(req);
  const std::string digest = md5Hex("/");
  EXPECT_EQ(req.Header().Get("Content-Md5"), digest);
  EXPECT_EQ(req.Header().Get("Authorization"), "VELO-2::" + sha1Hex(digest + "Sun, 06 Nov 1994 08:49:37 GMT"));
  EXPECT_TRUE(req.Header().Has("Access-Id"));
  EXPECT_EQ(req.Header().Get("Access-Id"), "");
}

TEST_F(VELO2Test, KeysAreReadAtEverySignature) {
  std::string key = "ak1";
  auto signer = NewVELO2Signer([&] { return key; }, [] { return std::string("sk"); }, &clock);
  HTTPRequest req("GET", "%s/x", {"https://h.test"});
  signer->Sign(req);
  key = "ak2";
  signer->Sign(req);
  EXPECT_EQ(req.Header().Get("Access-Id"), "ak2");
}

}  // namespace
}  // namespace rer_over::qvoclients::httputil
