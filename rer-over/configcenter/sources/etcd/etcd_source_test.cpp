#include "rer-over/configcenter/sources/etcd/etcd_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rer-over/configcenter/configs/codec.h"
#include "rer-over/configcenter/configs/llm.h"
#include "rer-over/configcenter/configs/redis.h"
#include "rer-over/configcenter/utils/utils_testing.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/logs/structured.h"
#include "testsupport/etcd_server.h"
#include "testsupport/ok.h"

namespace rer_over::configcenter::sources::etcd {

using namespace std::chrono_literals;
namespace httpclient = ::rer_over::pkg::httpclient;
using configs::F;

// Custom is a caller-defined record with a default, a validation rule and a TOML document form.
class Custom : public configs::DefaultValue, public configs::ValidatedValue {
  CONFIG_RECORD(Custom)
  int64_t A = 0;
  std::string B;

  static constexpr std::string_view kTypeName = "etcd.Custom";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("A"), s.A);
    v(F("B"), s.B);
  }
  base::Error Validate() const override {
    return A < 0 ? base::New("A must not be negative") : base::Error();
  }
};
Custom Custom::Defaults() {
  Custom c;
  c.B = "default";
  return c;
}
CONFIG_RECORD_IMPL(Custom)

class Other : public configs::DefaultValue {
  CONFIG_RECORD(Other)
  int64_t A = 0;
  static constexpr std::string_view kTypeName = "etcd.Other";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("A"), s.A);
  }
};
Other Other::Defaults() { return Other(); }
CONFIG_RECORD_IMPL(Other)

namespace {

// logLines collects the process's log records.
class logLines : public ::rer_over::pkg::logs::Writer {
 public:
  base::Error Write(std::string_view bytes) override {
    std::lock_guard g(mu_);
    text_.append(bytes);
    return {};
  }
  bool Has(std::string_view needle) const {
    std::lock_guard g(mu_);
    return text_.find(needle) != std::string::npos;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

std::shared_ptr<logLines> captureLogs() {
  namespace logs = ::rer_over::pkg::logs;
  static bool setUp = [] {
    logs::Config cfg;
    cfg.Level = "INFO";
    cfg.Format = "text";
    cfg.BaseName = "etcd-source-test";
    logs::MustSetup(cfg);
    return true;
  }();
  (void)setUp;
  auto l = std::make_shared<logLines>();
  logs::StandardLogger().SetOutput(l);
  return l;
}

std::shared_ptr<const Custom> asCustom(const configs::ConstDefaultValuePtr& p) {
  return std::dynamic_pointer_cast<const Custom>(p);
}

class ETCDSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = testsupport::EtcdServer::Start();
    if (!server) {
      if (!testsupport::EtcdServer::Available()) GTEST_SKIP() << testsupport::EtcdServer::SkipReason();
      FAIL() << "etcd did not start";
    }
  }
  void TearDown() override {
    if (source) source->ShutDown();
  }

  std::shared_ptr<etcdv3::Client> newClient(httpclient::HTTPClientPtr http = nullptr) {
    auto c = etcdv3::New(base::Context::Background(),
                         {.Endpoints = {server->Endpoint()}, .HTTPClient = std::move(http)});
    EXPECT_OK(c);
    return c.value_or(nullptr);
  }
  void open(std::string ns = "", std::function<std::string(const std::string&)> modify = {}) {
    auto s = NewETCDSource(base::Context::Background(), newClient(), std::move(ns), std::move(modify));
    ASSERT_OK(s);
    source = *s;
  }
  std::shared_ptr<ConfigVar> custom(std::string_view name) {
    auto v = source->GetCustomerConfig(name, Custom());
    EXPECT_OK(v);
    return v.value_or(nullptr);
  }
  // next waits for the next record on the update channel, with a generous bound.
  static configs::ConstDefaultValuePtr next(ConfigVar& var) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto r = var.Update().Recv(ctx);
    cancel();
    EXPECT_OK(r) << "no update arrived";
    return r.value_or(nullptr);
  }
  // waitFor waits until pred holds, taking each record the watch task announces on var's update
  // channel (it applies changes on its own thread), with a generous bound.
  template <class Pred>
  static bool waitFor(ConfigVar& var, Pred pred) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    while (!pred()) {
      if (!var.Update().Recv(ctx)) break;
    }
    cancel();
    return pred();
  }

  std::unique_ptr<testsupport::EtcdServer> server;
  std::shared_ptr<ETCDSource> source;
};

TEST(NewETCDSourceTest, NoClientIsAnInvalidArgument) {
  auto s = NewETCDSource(base::Context::Background(), nullptr, "", {});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "result: InvalidArgument, message: etcd client is nil, caused by: <nil> ");
}

TEST(NewETCDSourceTest, AnUnreachableClusterFailsConstruction) {
  auto c = etcdv3::New(base::Context::Background(), {.Endpoints = {"http://127.0.0.1:1"}});
  ASSERT_OK(c);
  EXPECT_FALSE(NewETCDSource(base::Context::Background(), *c, "", {}).has_value());
}

TEST_F(ETCDSourceTest, RecordsStartFromDefaultsOrFromTheKeysPresentAtStart) {
  ASSERT_TRUE(server->Put("/config/redis", "server = \"redis:6379\"\ndb = 3\n"));
  ASSERT_TRUE(server->Put("/config/known", "A = 7"));
  open();

  auto redis = source->GetRedisConfig();
  ASSERT_NE(redis, nullptr);
  EXPECT_EQ(redis->Server, "redis:6379");
  EXPECT_EQ(redis->DB, 3);
  EXPECT_EQ(redis->Username, "");
  EXPECT_EQ(source->GetRedisConfig().get(), redis.get()) << "readers share the held record";

  auto llm = source->GetLLMConfig();
  ASSERT_NE(llm, nullptr);
  auto defaults = std::static_pointer_cast<configs::LLMConfig>(configs::LLMConfig().Default());
  EXPECT_EQ(llm->ModelTraffic.Scenes.size(), defaults->ModelTraffic.Scenes.size());

  // A key cached at start is the starting point of a later registration; fields missing from the
  // document keep their defaults.
  auto known = asCustom(custom("known")->Latest());
  ASSERT_NE(known, nullptr);
  EXPECT_EQ(known->A, 7);
  EXPECT_EQ(known->B, "default");

  auto fresh = asCustom(custom("absent")->Latest());
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->A, 0);
  EXPECT_EQ(fresh->B, "default");
}

TEST_F(ETCDSourceTest, APutChangesTheRecordAndNotifiesOnceADeleteRestoresTheDefaults) {
  open();
  auto var = custom("custom");
  ASSERT_TRUE(var);

  ASSERT_TRUE(server->Put("/config/custom", "A = 5\nB = \"set\""));
  auto got = asCustom(next(*var));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->A, 5);
  EXPECT_EQ(got->B, "set");
  EXPECT_EQ(var->Latest().get(), got.get());
  EXPECT_FALSE(var->Update().TryRecv().has_value()) << "one put, one notification";

  ASSERT_TRUE(server->Delete("/config/custom"));
  auto restored = asCustom(next(*var));
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->A, 0);
  EXPECT_EQ(restored->B, "default");
}

TEST_F(ETCDSourceTest, ABadDocumentKeepsThePreviousRecordAndSendsNothing) {
  open();
  auto var = custom("custom");
  ASSERT_TRUE(server->Put("/config/custom", "A = 1"));
  auto good = next(*var);

  struct Case {
    const char* name;
    const char* document;
  } cases[] = {
      {"not TOML", "A = = ="},
      {"wrong type", "A = \"text\""},
      {"fails validation", "A = -1"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(server->Put("/config/custom", c.document));
  }
  // Events arrive in order: once the marker changed, every bad document was handled.
  auto marker = custom("marker");
  ASSERT_TRUE(server->Put("/config/marker", "A = 1"));
  ASSERT_NE(next(*marker), nullptr);
  EXPECT_EQ(var->Latest().get(), good.get()) << "the previous record stays";
  EXPECT_FALSE(var->Update().TryRecv().has_value()) << "nothing is announced for a bad document";
}

TEST_F(ETCDSourceTest, TheUpdateChannelHoldsTheNewestRecord) {
  open();
  auto var = custom("custom");
  ASSERT_TRUE(server->Put("/config/custom", "A = 1"));
  ASSERT_TRUE(server->Put("/config/custom", "A = 2"));
  // Events arrive in order: once the marker changed, both documents were handled.
  auto marker = custom("marker");
  ASSERT_TRUE(server->Put("/config/marker", "A = 1"));
  ASSERT_NE(next(*marker), nullptr);
  ASSERT_EQ(asCustom(var->Latest())->A, 2);
  auto held = var->Update().TryRecv();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(asCustom(*held)->A, 2) << "a reader that comes late gets the current record, not a stale one";
  EXPECT_FALSE(var->Update().TryRecv().has_value());
}

TEST_F(ETCDSourceTest, NamespaceAndKeyMappingPlaceRecords) {
  ASSERT_TRUE(server->Put("/prod/config/team/redis", "server = \"mapped\""));
  ASSERT_TRUE(server->Put("/config/team/redis", "server = \"no namespace\""));
  ASSERT_TRUE(server->Put("/prod/config/redis", "server = \"unmapped\""));
  open("/prod", [](const std::string& k) { return k == "redis" || k == "custom" ? "team/" + k : k; });
  EXPECT_EQ(source->GetRedisConfig()->Server, "mapped");

  auto var = custom("custom");
  ASSERT_TRUE(server->Put("/prod/config/team/custom", "A = 9"));
  EXPECT_EQ(asCustom(next(*var))->A, 9);
}

TEST_F(ETCDSourceTest, RegisteringANameTwice) {
  open();
  auto a = custom("dup");
  auto b = custom("dup");
  EXPECT_EQ(a.get(), b.get());
  auto other = source->GetCustomerConfig("dup", Other());
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Text(), "config key already registered with an incompatible type");
  // A built-in record's name is taken by its own type.
  EXPECT_FALSE(source->GetCustomerConfig("redis", Custom()).has_value());
}

TEST_F(ETCDSourceTest, AChangeBetweenTheInitialReadAndTheWatchIsNotLost) {
  // The fixture writes the key just before the watch request leaves, that is after the initial
  // read: a watch that started "from now" would never see it.
  // The transport outlives this body (the fixture shuts the source down after it): what it uses
  // is shared with it, not borrowed from the body.
  auto injected = std::make_shared<std::atomic<bool>>(false);
  auto http = httpclient::NewClient({.TransportWrapper = [this, injected](httpclient::TransportPtr inner) {
    return std::make_shared<httpclient::TransportFunc>([this, injected, inner](httpclient::Request& req) {
      if (req.URL.path == "/v3/watch" && !injected->exchange(true)) {
        EXPECT_TRUE(server->Put("/config/custom", "A = 42"));
        EXPECT_TRUE(server->Put("/config/redis", "server = \"late\""));
      }
      return inner->RoundTrip(req);
    });
  }});
  auto s = NewETCDSource(base::Context::Background(), newClient(http), "", {});
  ASSERT_OK(s);
  source = *s;
  auto var = custom("custom");
  ASSERT_TRUE(waitFor(*var, [&] { return asCustom(var->Latest())->A == 42; }));
  EXPECT_TRUE(injected->load());
  // Events arrive in order: once the marker changed, the injected redis document was handled.
  auto marker = custom("marker");
  ASSERT_TRUE(server->Put("/config/marker", "A = 1"));
  ASSERT_NE(next(*marker), nullptr);
  ASSERT_EQ(source->GetRedisConfig()->Server, "late");
}

TEST_F(ETCDSourceTest, AKeyDeletedWhileNoWatchRanReturnsToItsDefaultsAfterTheReRead) {
  ASSERT_TRUE(server->Put("/config/custom", "A = 3"));
  ASSERT_TRUE(server->Put("/config/redis", "server = \"kept\""));
  // The first watch fails after the key was deleted, so only the full re-read can notice.
  // Shared with the transport, which outlives this body.
  struct injection {
    std::atomic<bool> failed{false};
    rer_over::pkg::httpclient::testing::Gate registered;
  };
  auto inj = std::make_shared<injection>();
  auto http = httpclient::NewClient({.TransportWrapper = [this, inj](httpclient::TransportPtr inner) {
    return std::make_shared<httpclient::TransportFunc>(
        [this, inj, inner](httpclient::Request& req) -> base::Result<httpclient::Response> {
          if (req.URL.path == "/v3/watch" && !inj->failed.exchange(true)) {
            EXPECT_TRUE(inj->registered.Wait());
            EXPECT_TRUE(server->Delete("/config/custom"));
            return std::unexpected(base::New("injected watch failure"));
          }
          return inner->RoundTrip(req);
        });
  }});
  auto s = NewETCDSource(base::Context::Background(), newClient(http), "", {});
  ASSERT_OK(s);
  source = *s;
  auto var = custom("custom");
  ASSERT_EQ(asCustom(var->Latest())->A, 3);
  inj->registered.Open();
  ASSERT_TRUE(waitFor(*var, [&] { return asCustom(var->Latest())->A == 0; }));
  EXPECT_EQ(asCustom(var->Latest())->B, "default");
  EXPECT_EQ(source->GetRedisConfig()->Server, "kept");
}

TEST_F(ETCDSourceTest, LogsNameTheKeyTheRevisionAndTheFailedStep) {
  auto lines = captureLogs();
  open();
  auto var = custom("custom");
  auto writer = newClient();
  auto ctx = base::Context::Background();
  auto put = writer->Put(ctx, "/config/custom", "A = 1");
  ASSERT_OK(put);
  ASSERT_NE(next(*var), nullptr);
  auto del = writer->Delete(ctx, "/config/custom");
  ASSERT_OK(del);
  ASSERT_NE(next(*var), nullptr);
  ASSERT_OK(writer->Put(ctx, "/config/custom", "A = = ="));
  ASSERT_OK(writer->Put(ctx, "/config/custom", "A = -1"));
  auto marker = custom("marker");
  ASSERT_OK(writer->Put(ctx, "/config/marker", "A = 1"));
  ASSERT_NE(next(*marker), nullptr);
  source->ShutDown();
  source.reset();

  for (const std::string& want : std::vector<std::string>{
           "[ETCD] action:watch event:prefix:/config/  created",
           base::Sprintf("[ETCD] action:load config  event:config[custom] result:updated, rev=%d",
                         put->Header.Revision),
           base::Sprintf("[ETCD] action:load config  event:config[custom] result:deleted, rev=%d",
                         del->Header.Revision),
           std::string("service config[custom] decode failed: "),
           std::string("service config [custom] validate failed"),
           std::string("[ETCD] action:watch  event:prefix[/config/] result:watch done"),
           std::string("client shutdown"),
           std::string("etcd client shutdown"),
       }) {
    EXPECT_TRUE(lines->Has(want)) << want;
  }
}

TEST_F(ETCDSourceTest, GettersAndRegistrationsAreSafeWhileUpdatesArrive) {
  open();
  auto var = custom("busy");
  std::atomic<bool> stop{false};
  std::vector<std::jthread> readers;
  std::atomic<int> mismatches{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (custom("busy").get() != var.get()) ++mismatches;
        auto c = asCustom(var->Latest());
        if (!c || c->B.empty()) ++mismatches;  // always a whole record
        (void)source->GetRedisConfig();
      }
    });
  }
  for (int i = 1; i <= 20; ++i)
    ASSERT_TRUE(server->Put("/config/busy", "A = " + std::to_string(i) + "\nB = \"x\""));
  EXPECT_TRUE(waitFor(*var, [&] { return asCustom(var->Latest())->A == 20; }));
  stop = true;
  readers.clear();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(ETCDSourceTest, AfterShutDownRecordsStayReadableAndChangesAreNoLongerFollowed) {
  ASSERT_TRUE(server->Put("/config/redis", "server = \"before\""));
  open();
  ShutDowner* sd = dynamic_cast<ShutDowner*>(source.get());
  ASSERT_NE(sd, nullptr);
  sd->ShutDown();
  sd->ShutDown();
  EXPECT_EQ(source->GetRedisConfig()->Server, "before");
  auto client = source->ConfigCenter->GetClient();
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().Text(), "etcd already shutdown");
  ASSERT_TRUE(server->Put("/config/redis", "server = \"after\""));
  EXPECT_EQ(source->GetRedisConfig()->Server, "before");
}

// Secrets are opened with the "config" work key before a record is published; a record whose
// secret cannot be opened is not published.
class ETCDSourceSecretsTest : public utils::testing::KeyManagement {
 protected:
  void SetUp() override {
    KeyManagement::SetUp();
    useLocal();
    server = testsupport::EtcdServer::Start();
    if (!server) {
      if (!testsupport::EtcdServer::Available()) GTEST_SKIP() << testsupport::EtcdServer::SkipReason();
      FAIL() << "etcd did not start";
    }
  }
  void TearDown() override {
    if (source) source->ShutDown();
    KeyManagement::TearDown();
  }
  std::unique_ptr<testsupport::EtcdServer> server;
  std::shared_ptr<ETCDSource> source;
};

TEST_F(ETCDSourceSecretsTest, EncryptedFieldsAreOpenedAndAnUnopenableOneKeepsThePreviousRecord) {
  const std::string sealed = seal("pw-1");
  ASSERT_TRUE(server->Put("/config/redis", "server = \"r1\"\nEncryptedPassword = \"" + sealed + "\"\n"));
  auto c = etcdv3::New(base::Context::Background(), {.Endpoints = {server->Endpoint()}});
  ASSERT_OK(c);
  auto s = NewETCDSource(base::Context::Background(), *c, "", {});
  ASSERT_OK(s);
  source = *s;
  auto redis = source->GetRedisConfig();
  EXPECT_EQ(redis->Password, "pw-1");
  EXPECT_EQ(redis->EncryptedPassword, sealed);

  auto marker = source->GetCustomerConfig("marker", Custom());
  ASSERT_OK(marker);
  ASSERT_TRUE(server->Put("/config/redis", "server = \"r2\"\nEncryptedPassword = \"%%%\"\n"));
  // Events arrive in order: once the marker changed, the bad redis document was handled.
  ASSERT_TRUE(server->Put("/config/marker", "A = 1"));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  ASSERT_OK((*marker)->Update().Recv(ctx));
  cancel();
  EXPECT_EQ(source->GetRedisConfig().get(), redis.get())
      << "a record with an unopenable secret is not published";
}

}  // namespace
}  // namespace rer_over::configcenter::sources::etcd
