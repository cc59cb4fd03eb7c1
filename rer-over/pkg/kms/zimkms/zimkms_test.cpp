#include "rer-over/pkg/kms/zimkms/zimkms.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/fs.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/encrypt/encrypt.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/logs/logs_testing.h"
#include "rer-over/pkg/metrics/api/metrics.h"
#include "testsupport/ok.h"

namespace rer_over::pkg::kms::zimkms {
namespace {

namespace enc = rer_over::pkg::encrypt;
namespace hc = rer_over::pkg::httpclient;
using Records = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kAppID = "app-1";
constexpr const char* kAppKey = "app-key-1";
// The bearer token for kAppID signed with kAppKey, computed apart.
constexpr const char* kToken =
    "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiIsImFwcF9pZCI6ImFwcC0xIn0.e30.BxjvS-9bxKrN8NK-"
    "BJzjGpEvrpqUPU4NMXRZaOxmD50";
const std::string kWorkKey = "work-key-16bytes";
constexpr const char* kMethodGet = "GET_https://******/api/workkey";

// sealKey seals a work key the way the service does: base64 without padding, AES-GCM under the
// SHA-256 of the application key, then standard base64.
std::string sealKey(const std::string& key, const std::string& appKey = kAppKey) {
  return enc::StdEncode(enc::AESGCMEncrypt(enc::RawStdEncode(key), enc::SHA256(appKey)).value());
}

// recordingBackend is the metrics backend: its latency metrics note each observation.
class recordingBackend : public metrics::api::Factory, public std::enable_shared_from_this<recordingBackend> {
 public:
  struct obs {
    std::string name;
    base::Duration d;
    std::vector<std::string> labels;
  };
  std::vector<obs> Take() {
    std::lock_guard l(mu);
    return std::exchange(seen, {});
  }

  std::shared_ptr<const metrics::api::LatencyMetric> NewLatency(const std::string& name,
                                                                const std::vector<std::string>&,
                                                                const std::vector<double>&) override {
    return std::make_shared<latency>(shared_from_this(), name);
  }
  std::shared_ptr<const metrics::api::CounterMetric> NewCounter(const std::string& name,
                                                                const std::vector<std::string>& labels) override {
    return nop.NewCounter(name, labels);
  }
  std::shared_ptr<const metrics::api::GaugeMetric> NewGauge(const std::string& name,
                                                            const std::vector<std::string>& labels) override {
    return nop.NewGauge(name, labels);
  }
  std::shared_ptr<const metrics::api::LatencyRawMetric> NewLatencyRaw(const std::string& name,
                                                                      const std::vector<std::string>& labels,
                                                                      const std::vector<double>& buckets) override {
    return nop.NewLatencyRaw(name, labels, buckets);
  }

 private:
  struct latency final : metrics::api::LatencyMetric {
    std::shared_ptr<recordingBackend> b;
    std::string name;
    latency(std::shared_ptr<recordingBackend> b, std::string n) : b(std::move(b)), name(std::move(n)) {}
    void Collect(base::Duration d, metrics::api::LabelValues v) const override {
      std::lock_guard l(b->mu);
      b->seen.push_back({name, d, std::vector<std::string>(v.begin(), v.end())});
    }
  };
  metrics::api::NopFactory nop;
  std::mutex mu;
  std::vector<obs> seen;
};

// Backend installs the process-wide metrics backend once; null when another suite of this process
// installed one first (the metric checks are then left out).
recordingBackend* Backend() {
  static auto* b = []() -> std::shared_ptr<recordingBackend>* {
    auto backend = std::make_shared<recordingBackend>();
    if (metrics::api::SetBackend(backend)) return nullptr;
    return new std::shared_ptr<recordingBackend>(backend);
  }();
  return b ? b->get() : nullptr;
}

// ClientTest captures the process log (JSON records at debug level) and the metric.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs::Config cfg;
    cfg.Format = "json";
    cfg.Level = "debug";
    logs::MustSetup(cfg);
    logs::SetLevel("debug");
    logs::StandardLogger().SetOutput(out_);
    if (auto* b = Backend()) b->Take();
  }
  void TearDown() override { logs::StandardLogger().SetOutput(logs::Stderr()); }

  Records Logged() const {
    Records got;
    for (const auto& r : out_->Records()) {
      auto j = base::json::Parse(r).value_or(nlohmann::json::object());
      got.emplace_back(j.value("level", ""), j.value("msg", ""));
    }
    return got;
  }
  std::string AllLogs() const { return out_->Text(); }

  // FakeClient answers every request with fn, on this thread, and keeps the requests.
  std::shared_ptr<KMSClient> FakeClient(std::function<base::Result<hc::Response>(hc::Request&)> fn) {
    auto transport = std::make_shared<hc::TransportFunc>([this, fn](hc::Request& r) {
      requests_.push_back(r);
      return fn(r);
    });
    auto client = hc::NewClientWithTransport(transport, false, nullptr, base::Duration(0), nullptr).value();
    return NewKMSClient(kAppID, kAppKey, "kms.internal:8080", {client, &clock_}).value();
  }

  static hc::Response Reply(int status, std::string body) {
    hc::Response r;
    r.StatusCode = status;
    r.Status = std::to_string(status);
    r.Headers.Set("Content-Type", "application/json");
    r.Body = hc::core::StringBody(std::move(body));
    return r;
  }

  base::FakeClock clock_;
  std::vector<hc::Request> requests_;
  std::shared_ptr<logs::testing::MemoryWriter> out_ = std::make_shared<logs::testing::MemoryWriter>();
};

TEST(KMSConfig, NamesTheFirstMissingField) {
  struct Case {
    KMSConfig cfg;
    std::string err;
  } cases[] = {
      {{"", "", ""}, "zim kms config invalid: no AppID"},
      {{"id", "", "h"}, "zim kms config invalid: no AppKey"},
      {{"id", "key", ""}, "zim kms config invalid: no Host"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cfg.Validate().Text(), c.err);
  EXPECT_OK((KMSConfig{"id", "key", "h"}.Validate()));
  EXPECT_EQ(NewKMSClient("id", "", "h").error().Text(), "zim kms config invalid: no AppKey");
}

TEST(NewKMSClient, AddsASchemeOnlyWhenMissing) {
  EXPECT_EQ(NewKMSClient("id", "key", "kms.internal:8080").value()->Host(), "http://kms.internal:8080");
  EXPECT_EQ(NewKMSClient("id", "key", "https://kms.internal").value()->Host(), "https://kms.internal");
  EXPECT_EQ(NewKMSClient("id", "key", "http://kms.internal").value()->Host(), "http://kms.internal");
}

TEST(Token, IsHS256OverTheAppIDWithoutClaims) { EXPECT_EQ(token(kAppID, kAppKey), kToken); }

TEST(MaskHosts, HidesEverySchemeAndHost) {
  EXPECT_EQ(maskHosts("Get \"http://10.0.0.1:80/api/workkey?id=k\": dial tcp 10.0.0.1:80: refused"),
            "Get \"http://****/api/workkey?id=k\": dial tcp 10.0.0.1:80: refused");
  EXPECT_EQ(maskHosts("https://a.b https://c.d/x"), "https://**** https://****/x");
  EXPECT_EQ(maskHosts("Post \"http://10.0.0.1:80\": EOF"), "Post \"http://****\": EOF");
  EXPECT_EQ(maskHosts("no address, http:// alone, httpd"), "no address, http:// alone, httpd");
}

// The real HTTP path: a fake key service on 127.0.0.1 that checks the signed token.
TEST_F(ClientTest, FetchesAKeyFromTheServiceOnce) {
  httplib::Server srv;
  std::atomic<int> gets{0};
  srv.Get("/api/workkey", [&](const httplib::Request& req, httplib::Response& res) {
    ++gets;
    if (req.get_header_value("Authorization") != std::string("Bearer ") + kToken ||
        req.get_header_value("Content-Type") != "application/json" || req.get_param_value("id") != "kid-1") {
      res.status = 401;
      res.set_content(R"({"result":"unauthorized"})", "application/json");
      return;
    }
    nlohmann::ordered_json j{
        {"key_data", sealKey(kWorkKey)}, {"key_id", "kid-1"}, {"key_descr", "config key"}, {"result", "ok"}};
    res.set_content(base::json::Marshal(j), "application/json");
  });
  srv.set_keep_alive_max_count(1);  // no idle connection keeps stop() waiting
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::jthread th([&] { srv.listen_after_bind(); });
  ASSERT_GT(port, 0);  // bound and listening: requests queue until the loop accepts them

  auto client = NewKMSClient(kAppID, kAppKey, "127.0.0.1:" + std::to_string(port)).value();
  auto key = client->GetKey(base::Context(), "kid-1");
  ASSERT_OK(key);
  EXPECT_EQ(key->KeyID, "kid-1");
  EXPECT_EQ(key->Key, kWorkKey);
  EXPECT_EQ(key->Desc, "config key");
  ASSERT_OK(client->GetKey(base::Context(), "kid-1"));
  EXPECT_EQ(gets.load(), 1);

  auto sealed = client->Encrypt(base::Context(), "kid-1", "payload").value();
  EXPECT_EQ(enc::AESOFBDecrypt(kWorkKey, sealed).value_or("?"), "payload");
  EXPECT_EQ(client->Decrypt(base::Context(), "kid-1", sealed).value_or("?"), "payload");

  auto wrong = NewKMSClient("app-2", kAppKey, "127.0.0.1:" + std::to_string(port)).value();
  EXPECT_EQ(wrong->GetKey(base::Context(), "kid-1").error().Text(),
            "request GET_https://******/api/workkey failed: status: 401, result: unauthorized");
  srv.stop();

  if (auto* b = Backend()) {
    auto obs = b->Take();
    ASSERT_EQ(obs.size(), 2u);
    EXPECT_EQ(obs[0].name, "zim_kms");
    EXPECT_EQ(obs[0].labels, (std::vector<std::string>{kMethodGet, "200", "ok"}));
    EXPECT_EQ(obs[1].labels, (std::vector<std::string>{kMethodGet, "401", "unauthorized"}));
  }
  // Neither the sealed key data nor the key reaches the log.
  EXPECT_EQ(AllLogs().find(sealKey(kWorkKey).substr(0, 20)), std::string::npos);
  EXPECT_NE(AllLogs().find(R"(\"key_data\":\"****\")"), std::string::npos) << AllLogs();
}

TEST_F(ClientTest, StatusAndResultDecideSuccess) {
  struct Case {
    int status;
    std::string body;
    std::string err;  // empty: success
    std::vector<std::string> labels;
  } cases[] = {
      {200, R"({"key_id":"new-id","result":"ok"})", "", {"POST_https://******/api/workkey", "200", "ok"}},
      {200,
       R"({"result":"quota"})",
       "request POST_https://******/api/workkey failed: status: 200, result: quota",
       {"POST_https://******/api/workkey", "200", "quota"}},
      {502,
       "",
       "request POST_https://******/api/workkey failed: status: 502, result: ",
       {"POST_https://******/api/workkey", "502", ""}},
  };
  for (const auto& c : cases) {
    auto client =
        FakeClient([&](hc::Request&) -> base::Result<hc::Response> { return Reply(c.status, c.body); });
    auto id = client->CreateKey(base::Context(), "for config");
    if (c.err.empty()) {
      ASSERT_OK(id);
      EXPECT_EQ(*id, "new-id");
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().Text(), c.err);
    }
    if (auto* b = Backend()) {
      auto obs = b->Take();
      ASSERT_EQ(obs.size(), 1u);
      EXPECT_EQ(obs[0].labels, c.labels);
    }
  }
  ASSERT_EQ(requests_.size(), 3u);
  const auto& req = requests_[0];
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.URL.String(), "http://kms.internal:8080/api/workkey");
  EXPECT_EQ(req.Headers.Get("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(req.Headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(base::ReadAll(*req.Body).value_or("?"), R"({"descr":"for config"})");
}

TEST_F(ClientTest, TransportFailureLevelFollowsTheCost) {
  struct Case {
    base::Duration cost;
    std::string level;
    std::string costText;
  } cases[] = {{std::chrono::milliseconds(1500), "error", "1.5s"},
               {std::chrono::milliseconds(200), "warning", "200ms"}};
  for (const auto& c : cases) {
    out_ = std::make_shared<logs::testing::MemoryWriter>();
    logs::StandardLogger().SetOutput(out_);
    auto client = FakeClient([&](hc::Request&) -> base::Result<hc::Response> {
      clock_.Advance(c.cost);
      return std::unexpected(base::New("connection refused by http://kms.internal:8080/x"));
    });
    auto key = client->GetKey(base::Context(), "kid");
    ASSERT_FALSE(key);
    EXPECT_EQ(Logged(),
              (Records{{c.level, "request failed. method: GET, url: http://****/api/workkey?id=kid, cost: " +
                                     c.costText +
                                     ", error: Get \"http://****/api/workkey?id=kid\": connection "
                                     "refused by http://****/x"}}));
    if (auto* b = Backend()) {
      auto obs = b->Take();
      ASSERT_EQ(obs.size(), 1u);
      EXPECT_EQ(obs[0].d, c.cost);
      EXPECT_EQ(obs[0].labels, (std::vector<std::string>{kMethodGet, "5xx", "unknown"}));
    }
  }
}

TEST_F(ClientTest, UnparsableBodyIsLoggedCutTo300Bytes) {
  const std::string body = "<" + std::string(999, 'x');
  auto client = FakeClient([&](hc::Request&) -> base::Result<hc::Response> { return Reply(200, body); });
  ASSERT_FALSE(client->GetKey(base::Context(), "kid"));
  auto logged = Logged();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].first, "error");
  const std::string prefix =
      "request parse response failed. method: GET, url: http://****/api/workkey?id=kid, header: "
      "map[Content-Type:[application/json]], data: ";
  ASSERT_TRUE(logged[0].second.starts_with(prefix)) << logged[0].second;
  EXPECT_EQ(logged[0].second.substr(prefix.size()),
            body.substr(0, 300) + "..., error: invalid character '<' looking for beginning of value");
}

TEST_F(ClientTest, SealedKeyDataInABrokenBodyIsMasked) {
  const std::string body = R"({"key_data":")" + sealKey(kWorkKey) + R"(", "result": 5})";
  auto client = FakeClient([&](hc::Request&) -> base::Result<hc::Response> { return Reply(200, body); });
  ASSERT_FALSE(client->GetKey(base::Context(), "kid"));
  EXPECT_EQ(AllLogs().find(sealKey(kWorkKey).substr(0, 20)), std::string::npos) << AllLogs();
}

TEST_F(ClientTest, WrongApplicationKeyFailsToOpenTheKey) {
  const std::string body =
      base::json::Marshal(nlohmann::json{{"key_data", sealKey(kWorkKey, "other-app-key")}, {"result", "ok"}});
  auto client = FakeClient([&](hc::Request&) -> base::Result<hc::Response> { return Reply(200, body); });
  EXPECT_EQ(client->GetKey(base::Context(), "kid").error(), enc::ErrOpen);
  // Nothing was cached: the next call asks again.
  EXPECT_FALSE(client->GetKey(base::Context(), "kid"));
  EXPECT_EQ(requests_.size(), 2u);
}

class TempDir {
 public:
  TempDir() : path_(base::fs::MakeTempDir("zimkms-test-").value()) {}
  ~TempDir() { (void)base::fs::RemoveAll(path_); }
  std::string Write(const char* name, std::string_view data) const {
    const std::string p = base::fs::Join({path_, name});
    EXPECT_OK(base::fs::WriteFile(p, data));
    return p;
  }

 private:
  std::string path_;
};

TEST(LocalClient, RootKeyIsTheHexMD5OfFixedTextAndTrimmedFiles) {
  // MD5 of "qlo-kms-local-1" "cfg-text" "secret-text", computed apart.
  EXPECT_EQ(makeKey("qlo-kms-local-1", "cfg-text", "secret-text"), "18d718550343233a66912f0d857369ed");
  TempDir dir;
  auto plain = makeRootKey(dir.Write("c1", "cfg-text"), dir.Write("s1", "secret-text"));
  auto padded = makeRootKey(dir.Write("c2", " cfg-text\r\n"), dir.Write("s2", "\tsecret-text\n\n"));
  ASSERT_TRUE(plain && padded);
  EXPECT_EQ(*plain, *padded);
  EXPECT_EQ(*plain, makeKey(LocalFixedText(), "cfg-text", "secret-text"));
  EXPECT_EQ(plain->size(), 32u);
  EXPECT_FALSE(NewLocalClient(dir.Write("c3", "x"), "/nonexistent/secret"));
}

TEST(LocalClient, OpensBusinessKeysSealedWithTheRootKey) {
  const std::string root = makeKey("qlo-kms-local-1", "cfg", "secret");
  LocalClient client("cfg-path", "secret-path", root);
  const std::string business(32, 'b');
  const std::string keyID = enc::StdEncode(enc::AESGCMEncrypt(business, root).value());

  EXPECT_EQ(client.getBusinessKey(keyID).value_or("?"), business);
  const std::string sealed = client.Encrypt(keyID, "value").value();
  EXPECT_EQ(enc::AESGCMDecrypt(sealed, business).value_or("?"), "value");
  EXPECT_EQ(client.Decrypt(keyID, sealed).value_or("?"), "value");

  EXPECT_EQ(client.getBusinessKey("").error(), errInvalidKeyID);
  EXPECT_EQ(client.Encrypt("", "v").error().Text(), "invalid keyID");
  EXPECT_EQ(client.getBusinessKey("not base64!").error().Text(), "illegal base64 data at input byte 3");
  LocalClient other("c", "s", makeKey("qlo-kms-local-1", "cfg", "other"));
  EXPECT_EQ(other.getBusinessKey(keyID).error(), enc::ErrOpen);
}

}  // namespace
}  // namespace rer_over::pkg::kms::zimkms
