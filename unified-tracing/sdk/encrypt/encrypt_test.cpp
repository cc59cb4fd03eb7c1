#include "unified-tracing/sdk/encrypt/encrypt.h"

#include <gtest/gtest.h>

#include <mutex>

#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"
#include "unified-tracing/sdk/encrypt/encrypt_testing.h"
#include "unified-tracing/sdk/log/log_testing.h"

namespace unified_tracing::sdk::encrypt {
namespace {

namespace crypto = ::rer_over::pkg::encrypt;
using ::rer_over::pkg::httpclient::testing::LocalServer;

const base::Time kSealTime = base::FromUnixMilli(1'700'000'000'000);

// keyServer answers the derive requests with the body it is told to and keeps what it was sent.
struct keyServer {
  keyServer() {
    srv.srv().Post("/api/v1/dev/keys/derive", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu);
      ++hits;
      body = req.body;
      auth = req.has_header("Authorization") ? req.get_header_value("Authorization") : "<none>";
      contentType = req.get_header_value("Content-Type");
      res.status = status;
      res.set_content(answer, "application/json");
    });
    srv.Start();
  }
  std::shared_ptr<KeyServerProvider> provider(const std::string& base, const std::string& token = "") {
    auto p = std::make_shared<KeyServerProvider>();
    p->BaseURL = base;
    p->BearerToken = token;
    return p;
  }

  LocalServer srv;
  std::mutex mu;
  int hits = 0;
  int status = 200;
  std::string answer = R"({"derived_key":")" + crypto::StdEncode(std::string(32, 'k')) + R"("})";
  std::string body, auth, contentType;
};

struct recordingLogger final : Logger {
  void Warnf(const std::string& text) override {
    std::lock_guard l(mu);
    lines.push_back(text);
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

uint32_t readU32BE(std::string_view s) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 8) | static_cast<uint32_t>(static_cast<unsigned char>(s[3]));
}

struct envelope {
  std::string salt, info, identity, ciphertext;
};

envelope openEnvelope(const std::string& b64) {
  auto raw = crypto::StdDecode(b64);
  EXPECT_TRUE(raw.has_value());
  if (!raw || raw->size() < 24) return {};
  envelope e;
  std::string_view s = *raw;
  e.salt = std::string(s.substr(0, 16));
  s.remove_prefix(16);
  const uint32_t infoLen = readU32BE(s);
  e.info = std::string(s.substr(4, infoLen));
  s.remove_prefix(4 + infoLen);
  const uint32_t idLen = readU32BE(s);
  e.identity = std::string(s.substr(4, idLen));
  e.ciphertext = std::string(s.substr(4 + idLen));
  return e;
}

TEST(EncryptKeyServerTest, PostsTheDeriveRequestWithTheMatchingToken) {
  testing::ScopedCipher cipher;
  keyServer ks;
  auto p = ks.provider(ks.srv.URL("//"), "tok");
  auto enc = NewEncryptor(p, "s", "1");
  ASSERT_OK(enc->Encrypt("x", "u1"));
  {
    std::lock_guard l(ks.mu);
    EXPECT_EQ(ks.hits, 1);  // the base's trailing slashes give way to one
    EXPECT_EQ(ks.body, R"({"key_version":"1","service_name":"s"})");
    EXPECT_EQ(ks.auth, "Bearer tok");
    EXPECT_EQ(ks.contentType, "application/json");
  }
  EXPECT_TRUE(enc->Ready());

  p->ServiceBearerTokens = {{"s", "svc-tok"}};
  EXPECT_EQ(p->BearerTokenMatch("s"), (std::pair<std::string, std::string>{"svc-tok", "AuthTokenByServiceName"}));
  EXPECT_EQ(p->BearerTokenMatch("t"), (std::pair<std::string, std::string>{"tok", "AuthToken"}));
  ASSERT_OK(p->FetchL2Key("s", "2"));
  {
    std::lock_guard l(ks.mu);
    EXPECT_EQ(ks.auth, "Bearer svc-tok");
  }
  // Without a token no Authorization header is sent.
  ASSERT_OK(ks.provider(ks.srv.URL(""))->FetchL2Key("s", "1"));
  std::lock_guard l(ks.mu);
  EXPECT_EQ(ks.auth, "<none>");
}

TEST(EncryptKeyServerTest, RefusedKeysFailTheSealingWithTheirCause) {
  testing::ScopedCipher cipher;
  keyServer ks;
  struct Case {
    std::string name;
    int status;
    std::string answer;
    std::string want;  // the error's text, or its start when it ends in "*"
  } cases[] = {
      {"31 bytes", 200, R"({"derived_key":")" + crypto::StdEncode(std::string(31, 'k')) + R"("})",
       "fetch L2 key: L2 key length 31, want 32, service: s"},
      {"no key", 200, "{}", "fetch L2 key: L2 key length 0, want 32, service: s"},
      {"not base64", 200, R"({"derived_key":"!!"})", "fetch L2 key: decode L2 key: illegal base64 data at input byte 0, service: s"},
      {"not json", 200, "nope", "fetch L2 key: decode response: *"},
      {"refused", 403, "{}",
       R"(fetch L2 key: key server returned 403 (service_name="s" key_version="1" bearer_source="AuthToken"), service: s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(ks.mu);
      ks.status = c.status;
      ks.answer = c.answer;
    }
    auto enc = NewEncryptor(ks.provider(ks.srv.URL("")), "s", "1");
    auto got = enc->EncryptBytes("x", "u1");
    ASSERT_FALSE(got.has_value());
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(got.error().Text().starts_with(c.want.substr(0, c.want.size() - 1))) << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), c.want);
    }
    EXPECT_FALSE(enc->Ready());
  }
}

TEST(EncryptKeyServerTest, ARefusalIsLoggedWithoutTheAddressCredentials) {
  keyServer ks;
  {
    std::lock_guard l(ks.mu);
    ks.status = 500;
  }
  log::testing::ScopedBusinessLog logs;
  const std::string base = "http://user:secret@127.0.0.1:" + std::to_string(ks.srv.port());
  EXPECT_FALSE(ks.provider(base)->FetchL2Key("s", "1").has_value());
  EXPECT_EQ(logs.Messages(),
            std::vector<std::string>{base::Sprintf("key server derive failed: status=500 service_name=\"s\" key_version=\"1\" "
                                                   "bearer_source=\"AuthToken\" url=http://127.0.0.1:%d/api/v1/dev/keys/derive",
                                                   ks.srv.port())});
}

TEST(EncryptEnvelopeTest, SealsWithTheDerivedKeyInTheDocumentedEnvelope) {
  testing::ScopedCipher cipher;
  base::FakeClock clock(kSealTime);
  auto keys = std::make_shared<testing::FixedKeyProvider>();
  auto enc = NewEncryptor(keys, "svc", "1", {WithClock(&clock)});
  auto sealed = enc->Encrypt("hello", "u1");
  ASSERT_OK(sealed);
  const envelope e = openEnvelope(*sealed);
  EXPECT_EQ(e.salt, crypto::SHA256("u1").substr(0, 16));
  EXPECT_EQ(e.info, "storage:epoch:3600:472222");
  EXPECT_EQ(e.identity, "svc:key_ver:1");
  EXPECT_EQ(e.ciphertext, "sealed(32):hello");
  auto key = crypto::HKDFSHA256(std::string(32, 'k'), e.salt, e.info, 32);
  ASSERT_OK(key);
  EXPECT_EQ(cipher.cipher().lastKey, *key);

  // One salt per user; the window moves the info and with it the key.
  EXPECT_EQ(openEnvelope(*enc->Encrypt("hello", "u1")).salt, e.salt);
  EXPECT_NE(openEnvelope(*enc->Encrypt("hello", "u2")).salt, e.salt);
  EXPECT_NE(openEnvelope(*enc->Encrypt("a", "")).salt, openEnvelope(*enc->Encrypt("a", "")).salt);
  clock.Advance(std::chrono::seconds(3600));
  EXPECT_EQ(openEnvelope(*enc->Encrypt("hello", "u1")).info, "storage:epoch:3600:472223");
  enc->SetWindowSize(60);
  enc->SetWindowSize(0);
  EXPECT_EQ(openEnvelope(*enc->Encrypt("hello", "u1")).info, "storage:epoch:60:28333393");
}

TEST(EncryptKeyLifetimeTest, RefreshesHourlyAndKeepsAStaleKeyWhenTheServerFails) {
  testing::ScopedCipher cipher;
  base::FakeClock clock(kSealTime);
  auto keys = std::make_shared<testing::FixedKeyProvider>();
  auto logger = std::make_shared<recordingLogger>();
  auto enc = NewEncryptor(keys, "svc", "1", {WithClock(&clock), WithLogger(logger)});
  ASSERT_OK(enc->Encrypt("a", "u"));
  clock.Advance(std::chrono::minutes(59));
  ASSERT_OK(enc->Encrypt("a", "u"));
  EXPECT_EQ(keys->fetches, 1);
  clock.Advance(std::chrono::minutes(2));
  ASSERT_OK(enc->Encrypt("a", "u"));
  EXPECT_EQ(keys->fetches, 2);

  keys->fail = base::New("boom");
  clock.Advance(std::chrono::minutes(61));
  EXPECT_OK(enc->Encrypt("a", "u"));  // the stale key goes on
  EXPECT_EQ(keys->fetches, 3);
  EXPECT_EQ(logger->Lines(), std::vector<std::string>{"ensureL2Key: refresh failed, using stale key: boom"});
  clock.Advance(std::chrono::minutes(59));
  EXPECT_OK(enc->Encrypt("a", "u"));
  EXPECT_EQ(keys->fetches, 3);  // the next try an hour after the failed one
  clock.Advance(std::chrono::minutes(2));
  EXPECT_OK(enc->Encrypt("a", "u"));
  EXPECT_EQ(keys->fetches, 4);

  // Without any key every sealing asks again.
  auto fresh = NewEncryptor(keys, "svc", "1", {WithClock(&clock)});
  EXPECT_EQ(fresh->Encrypt("a", "u").error().Text(), "fetch L2 key: boom, service: svc");
  EXPECT_FALSE(fresh->Encrypt("a", "u").has_value());
  EXPECT_EQ(keys->fetches, 6);
}

TEST(EncryptAttrTest, SealsContentKeysAndRedactsWhatCannotBeSealed) {
  base::FakeClock clock(kSealTime);
  auto keys = std::make_shared<testing::FixedKeyProvider>();
  auto logger = std::make_shared<recordingLogger>();
  auto enc = NewEncryptor(keys, "svc", "1", {WithClock(&clock), WithLogger(logger)});
  EXPECT_EQ(enc->EncryptAttr("gen_ai.system_instructions", "v", "u"), otel::StringAttribute("gen_ai.system_instructions", "v"));
  EXPECT_EQ(keys->fetches, 0);

  // The native cipher is not in this build: the value never goes out in the clear.
  EXPECT_EQ(enc->EncryptAttr("gen_ai.tool.input", "secret", "u"),
            otel::StringAttribute("gen_ai.tool.input", "[redacted: encryption failed]"));
  EXPECT_EQ(keys->fetches, 1);
  (void)enc->EncryptAttr("gen_ai.tool.output", "secret", "u");
  ASSERT_EQ(logger->Lines().size(), 1u);  // at most one warning a minute
  EXPECT_TRUE(logger->Lines()[0].starts_with(R"(EncryptAttr: encryption failed for key "gen_ai.tool.input", value redacted: zebsec: )"))
      << logger->Lines()[0];
  clock.Advance(std::chrono::seconds(61));
  (void)enc->EncryptAttr("gen_ai.tool.output", "secret", "u");
  EXPECT_EQ(logger->Lines().size(), 2u);
  EXPECT_TRUE(ZebsecInit().Text().starts_with("zebsec: "));

  testing::ScopedCipher cipher;
  EXPECT_OK(ZebsecInitFromEnv());
  otel::Attribute sealed = enc->EncryptAttr("gen_ai.output.messages", "[]", "u");
  EXPECT_EQ(sealed.Key, "gen_ai.output.messages.s");
  EXPECT_EQ(openEnvelope(std::get<std::string>(sealed.Value)).ciphertext, "sealed(32):[]");
}

TEST(EncryptAddressTest, LogsLeaveOutUserInfoAndQuery) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"http://u:p@h:1/x?token=t#f", "http://h:1/x"},
      {"https://h/p", "https://h/p"},
      {"https://u@h", "https://h"},
      {"h/p@x?q", "h/p@x"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::AddressForLog(c.raw), c.want) << c.raw;
  EXPECT_EQ(internal::ScrubAddress(R"(Put "http://u:p@h/a?k=1": refused)", "http://u:p@h/a?k=1"), R"(Put "http://h/a": refused)");
}

}  // namespace
}  // namespace unified_tracing::sdk::encrypt
