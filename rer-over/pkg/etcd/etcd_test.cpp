#include "rer-over/pkg/etcd/etcd.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testsupport/etcd_server.h"
#include "testsupport/ok.h"

namespace rer_over::pkg::etcd {
namespace {

using namespace std::chrono_literals;

TEST(GetPrefixRangeEndTest, Table) {
  struct Case {
    std::string prefix, want;
  } cases[] = {
      {"/config/", "/config0"},       {"a", "b"},
      {std::string("a\xff", 2), "b"}, {std::string("\xff\xff", 2), std::string(1, '\0')},
      {"", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(GetPrefixRangeEnd(c.prefix), c.want) << c.prefix;
}

TEST(NewTest, RefusesConfigurationsItCannotServe) {
  auto none = New(base::Context::Background(), {.Endpoints = {" ", ""}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "etcdclient: no available endpoints");

  auto missing =
      New(base::Context::Background(), {.Endpoints = {"127.0.0.1:1"}, .CertFile = "/nonexistent/cert.pem"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("/nonexistent/cert.pem"), std::string::npos)
      << missing.error().Text();
}

TEST(NewTest, EndpointsGetASchemeAndLoseTrailingSlashes) {
  auto c = New(base::Context::Background(),
               {.Endpoints = {"127.0.0.1:1", " http://127.0.0.1:2/ ", "https://h:3"}});
  ASSERT_OK(c);
  EXPECT_EQ((*c)->Endpoints(),
            (std::vector<std::string>{"http://127.0.0.1:1", "http://127.0.0.1:2", "https://h:3"}));
}

class EtcdClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = testsupport::EtcdServer::Start();
    if (!server) {
      if (!testsupport::EtcdServer::Available()) GTEST_SKIP() << testsupport::EtcdServer::SkipReason();
      FAIL() << "etcd did not start";
    }
    auto c = New(base::Context::Background(), {.Endpoints = {server->Endpoint()}});
    ASSERT_OK(c);
    client = *c;
  }

  // next receives one watch response with a generous bound.
  static WatchResponse next(WatchChan& ch) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto r = ch.Recv(ctx);
    cancel();
    EXPECT_OK(r);
    return r.value_or(WatchResponse{});
  }

  base::Context ctx = base::Context::Background();
  std::unique_ptr<testsupport::EtcdServer> server;
  std::shared_ptr<Client> client;
};

TEST_F(EtcdClientTest, PutGetDeleteRoundTripBinaryKeysAndValues) {
  const std::string key("/config/bin\x01\xff", 13);
  const std::string value("a\0b\n\"c\"", 7);
  auto put = client->Put(ctx, key, value);
  ASSERT_OK(put);
  EXPECT_GT(put->Header.Revision, 0);

  auto got = client->Get(ctx, key);
  ASSERT_OK(got);
  ASSERT_EQ(got->Kvs.size(), 1u);
  EXPECT_EQ(got->Kvs[0].Key, key);
  EXPECT_EQ(got->Kvs[0].Value, value);
  EXPECT_EQ(got->Kvs[0].ModRevision, put->Header.Revision);
  EXPECT_EQ(got->Kvs[0].Version, 1);
  EXPECT_EQ(got->Header.Revision, put->Header.Revision);

  auto del = client->Delete(ctx, key);
  ASSERT_OK(del);
  EXPECT_EQ(del->Deleted, 1);
  auto after = client->Get(ctx, key);
  ASSERT_OK(after);
  EXPECT_TRUE(after->Kvs.empty());
}

// A cluster that requires client certificates is reached with the configured files, and refuses a
// client that only trusts its CA.
TEST(EtcdTLSTest, ClientCertificateFilesAreUsedAndRequired) {
  if (!testsupport::EtcdServer::Available()) GTEST_SKIP() << testsupport::EtcdServer::SkipReason();
  auto dir = base::fs::MakeTempDir("etcd-tls-");
  ASSERT_OK(dir);
  struct Cleanup {
    std::string d;
    ~Cleanup() { (void)base::fs::RemoveAll(d); }
  } cleanup{*dir};
  testsupport::EtcdTLSFiles files;
  ASSERT_TRUE(testsupport::EtcdTLSFiles::Make(*dir, &files));
  auto server = testsupport::EtcdServer::StartTLS(files);
  ASSERT_TRUE(server) << "etcd with TLS did not start";
  ASSERT_TRUE(server->Put("/config/tls", "on"));

  // "host:port" gets https when TLS files are configured.
  const std::string hostPort = server->Endpoint().substr(std::string("https://").size());
  auto c = New(base::Context::Background(), {.Endpoints = {hostPort},
                                             .CertFile = files.ClientCert,
                                             .KeyFile = files.ClientKey,
                                             .TrustedCAFile = files.CA,
                                             .DialTimeout = 10s});
  ASSERT_OK(c);
  EXPECT_EQ((*c)->Endpoints(), std::vector<std::string>{server->Endpoint()});
  auto got = (*c)->Get(base::Context::Background(), "/config/tls");
  ASSERT_OK(got);
  ASSERT_EQ(got->Kvs.size(), 1u);
  EXPECT_EQ(got->Kvs[0].Value, "on");

  auto noCert = New(base::Context::Background(),
                    {.Endpoints = {server->Endpoint()}, .TrustedCAFile = files.CA, .DialTimeout = 10s});
  ASSERT_OK(noCert);
  EXPECT_FALSE((*noCert)->Get(base::Context::Background(), "/config/tls").has_value());
}

TEST_F(EtcdClientTest, PrefixReadsOnlyKeysUnderThePrefix) {
  ASSERT_TRUE(server->Put("/config/a", "1"));
  ASSERT_TRUE(server->Put("/config/b/c", "2"));
  ASSERT_TRUE(server->Put("/config0", "outside"));
  ASSERT_TRUE(server->Put("/other", "outside"));
  auto got = client->Get(ctx, "/config/", {.Prefix = true});
  ASSERT_OK(got);
  ASSERT_EQ(got->Kvs.size(), 2u);
  EXPECT_EQ(got->Kvs[0].Key, "/config/a");
  EXPECT_EQ(got->Kvs[1].Key, "/config/b/c");
  EXPECT_EQ(got->Kvs[1].Value, "2");

  auto all = client->Get(ctx, "", {.Prefix = true, .CountOnly = true});
  ASSERT_OK(all);
  EXPECT_EQ(all->Count, 4);
}

TEST_F(EtcdClientTest, WatchFromARevisionSeesEarlierChangesInOrderThenLiveOnes) {
  auto p1 = client->Put(ctx, "/config/x", "1");
  ASSERT_OK(p1);
  ASSERT_OK(client->Delete(ctx, "/config/x"));

  auto [wctx, cancel] = base::WithCancel(ctx);
  auto ch = client->Watch(wctx, "/config/",
                          {.Prefix = true, .Revision = p1->Header.Revision, .CreatedNotify = true});
  auto created = next(ch);
  EXPECT_TRUE(created.Created);
  EXPECT_TRUE(created.Events.empty());

  std::vector<Event> events;
  while (events.size() < 2) {
    auto r = next(ch);
    ASSERT_OK(r.Err());
    events.insert(events.end(), r.Events.begin(), r.Events.end());
  }
  EXPECT_EQ(events[0].Type, EventType::Put);
  EXPECT_EQ(events[0].Kv.Key, "/config/x");
  EXPECT_EQ(events[0].Kv.Value, "1");
  EXPECT_EQ(events[1].Type, EventType::Delete);
  EXPECT_EQ(events[1].Kv.Key, "/config/x");
  EXPECT_GT(events[1].Kv.ModRevision, events[0].Kv.ModRevision);

  ASSERT_TRUE(server->Put("/elsewhere", "no"));
  ASSERT_TRUE(server->Put("/config/live", "yes"));
  auto live = next(ch);
  ASSERT_EQ(live.Events.size(), 1u);
  EXPECT_EQ(live.Events[0].Kv.Key, "/config/live");
  EXPECT_EQ(live.Events[0].Kv.Value, "yes");

  cancel();
  auto [bctx, bcancel] = base::WithTimeout(ctx, 20s);
  auto end = ch.Recv(bctx);
  bcancel();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(base::Is(end.error(), base::ErrChanClosed)) << "a cancelled watch closes its channel";
}

TEST_F(EtcdClientTest, WithoutCreatedNotifyTheFirstResponseIsAChange) {
  auto ch = client->Watch(ctx, "/config/", {.Prefix = true});
  // The watch is registered asynchronously: keep writing until the first change shows up.
  auto [bctx, cancel] = base::WithTimeout(ctx, 20s);
  base::Result<WatchResponse> r;
  for (int i = 0; !bctx.Err(); ++i) {
    ASSERT_OK(client->Put(ctx, "/config/k", std::to_string(i)));
    r = ch.Recv(std::get<0>(base::WithTimeout(ctx, 200ms)));
    if (r) break;
  }
  cancel();
  ASSERT_OK(r);
  EXPECT_FALSE(r->Created);
  EXPECT_FALSE(r->Events.empty());
}

TEST_F(EtcdClientTest, WatchFromACompactedRevisionFailsWithErrCompacted) {
  auto p1 = client->Put(ctx, "/config/c", "1");
  auto p2 = client->Put(ctx, "/config/c", "2");
  ASSERT_TRUE(p1 && p2);
  bool ok = false;
  server->Etcdctl({"compact", std::to_string(p2->Header.Revision)}, &ok);
  ASSERT_TRUE(ok);

  auto ch = client->Watch(ctx, "/config/", {.Prefix = true, .Revision = p1->Header.Revision});
  WatchResponse r = next(ch);
  while (!r.Canceled && !r.Err()) r = next(ch);
  EXPECT_TRUE(base::Is(r.Err(), ErrCompacted)) << r.Err().Text();
  EXPECT_EQ(r.CompactRevision, p2->Header.Revision);
  auto [bctx, cancel] = base::WithTimeout(ctx, 20s);
  EXPECT_FALSE(ch.Recv(bctx).has_value());
  cancel();
}

TEST_F(EtcdClientTest, CloseEndsWatchesAndRefusesLaterCalls) {
  auto ch = client->Watch(ctx, "/config/", {.Prefix = true, .CreatedNotify = true});
  EXPECT_TRUE(next(ch).Created);
  ASSERT_OK(client->Close());
  auto [bctx, cancel] = base::WithTimeout(ctx, 20s);
  auto r = ch.Recv(bctx);
  cancel();
  EXPECT_FALSE(r.has_value());

  auto get = client->Get(ctx, "/x");
  ASSERT_FALSE(get.has_value());
  EXPECT_TRUE(base::Is(get.error(), ErrClientClosed));
  auto later = client->Watch(ctx, "/x");
  auto first = later.TryRecv();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(base::Is(first->Err(), ErrClientClosed));
}

TEST_F(EtcdClientTest, DeadEndpointsAreSkippedInTurn) {
  auto c = New(base::Context::Background(), {.Endpoints = {"http://127.0.0.1:1", server->Endpoint()}});
  ASSERT_OK(c);
  auto put = (*c)->Put(ctx, "/k", "v");
  ASSERT_OK(put);

  auto dead = New(base::Context::Background(), {.Endpoints = {"http://127.0.0.1:1"}});
  ASSERT_OK(dead);
  EXPECT_FALSE((*dead)->Get(ctx, "/k").has_value());
  auto blocking = New(base::Context::Background(),
                      {.Endpoints = {"http://127.0.0.1:1"}, .DialTimeout = 2s, .DialBlock = true});
  EXPECT_FALSE(blocking.has_value());
}

TEST_F(EtcdClientTest, NamespaceViewsPrefixSentKeysAndStripReceivedOnes) {
  ASSERT_TRUE(server->Put("/prod/config/a", "in"));
  ASSERT_TRUE(server->Put("/other/config/a", "other namespace"));
  ASSERT_TRUE(server->Put("/config/a", "no namespace"));
  auto kv = NewKVNamespace(client, "/prod");
  auto w = NewWatcherNamespace(client, "/prod");

  auto got = kv->Get(ctx, "/config/", {.Prefix = true});
  ASSERT_OK(got);
  ASSERT_EQ(got->Kvs.size(), 1u);
  EXPECT_EQ(got->Kvs[0].Key, "/config/a");
  EXPECT_EQ(got->Kvs[0].Value, "in");

  auto everything = kv->Get(ctx, "", {.Prefix = true});
  ASSERT_OK(everything);
  EXPECT_EQ(everything->Kvs.size(), 1u) << "an empty prefix covers the namespace, not the store";

  auto ch = w->Watch(ctx, "/config/",
                     {.Prefix = true, .Revision = got->Header.Revision + 1, .CreatedNotify = true});
  EXPECT_TRUE(next(ch).Created);
  ASSERT_OK(kv->Put(ctx, "/config/b", "new"));
  auto r = next(ch);
  ASSERT_EQ(r.Events.size(), 1u);
  EXPECT_EQ(r.Events[0].Kv.Key, "/config/b");
  bool ok = false;
  EXPECT_EQ(server->Etcdctl({"get", "--print-value-only", "/prod/config/b"}, &ok), "new\n");

  auto del = kv->Delete(ctx, "/config/", {.Prefix = true});
  ASSERT_OK(del);
  EXPECT_EQ(del->Deleted, 2);
  EXPECT_EQ(server->Etcdctl({"get", "--print-value-only", "/other/config/a"}), "other namespace\n");
  ASSERT_OK(w->Close());
}

TEST_F(EtcdClientTest, UserAndPasswordAreExchangedForAToken) {
  bool ok = false;
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"user", "add", "root:rootpw"},
                                             {"user", "add", "app:apppw"},
                                             {"role", "add", "rw"},
                                             {"role", "grant-permission", "rw", "readwrite", "/", "--prefix"},
                                             {"user", "grant-role", "app", "rw"},
                                             {"auth", "enable"}}) {
    server->Etcdctl(args, &ok);
    ASSERT_TRUE(ok) << args[0] << " " << args[1];
  }
  auto anonymous = client->Get(ctx, "/config/");
  EXPECT_FALSE(anonymous.has_value());

  auto bad = New(base::Context::Background(),
                 {.Endpoints = {server->Endpoint()}, .Username = "app", .Password = "wrong"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("authentication failed"), std::string::npos) << bad.error().Text();

  auto c = New(base::Context::Background(),
               {.Endpoints = {server->Endpoint()}, .Username = "app", .Password = "apppw"});
  ASSERT_OK(c);
  ASSERT_OK((*c)->Put(ctx, "/config/a", "1"));
  auto ch = (*c)->Watch(ctx, "/config/", {.Prefix = true, .CreatedNotify = true});
  EXPECT_TRUE(next(ch).Created);
  auto got = (*c)->Get(ctx, "/config/a");
  ASSERT_OK(got);
  EXPECT_EQ(got->Kvs.at(0).Value, "1");
}

}  // namespace
}  // namespace rer_over::pkg::etcd
