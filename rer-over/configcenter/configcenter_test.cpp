#include "rer-over/configcenter/configcenter.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "base/fs.h"
#include "rer-over/configcenter/configs/redis.h"
#include "rer-over/configcenter/sources/env/env_source.h"
#include "rer-over/configcenter/sources/file/file_source.h"
#include "rer-over/objectstorage/errs/errs.h"
#include "rer-over/pkg/etcd/etcd.h"
#include "testsupport/etcd_server.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace rer_over::configcenter {
namespace {

TEST(SourceFactory, UnknownKindsFailAtTheFactory) {
  for (const char* kind : {"ENV", "Env", "", "yaml", "etcd "}) {
    auto f = NewConfigSourceFactory(kind);
    ASSERT_FALSE(f) << kind;
    auto* e = base::As<objectstorage::errs::Error>(f.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Message(), "unsupported source type");
  }
}

TEST(SourceFactory, EnvConstructorBuildsANewSourceEachCall) {
  auto f = NewConfigSourceFactory("env", {WithConfigFileDir("/ignored")});
  ASSERT_OK(f);
  auto a = (*f)(base::Context::Background());
  auto b = (*f)(base::Context::Background());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
  EXPECT_NE(dynamic_cast<sources::env::EnvSource*>(a->get()), nullptr);
}

TEST(SourceFactory, FileDirectoryIsCheckedOnlyWhenTheConstructorRuns) {
  auto empty = NewConfigSourceFactory("file");
  ASSERT_TRUE(empty) << "the factory itself succeeds";
  auto none = (*empty)(base::Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "file config dir can not be null");

  auto f = NewConfigSourceFactory("file", {WithConfigFileDir("/first"), WithConfigFileDir("/nowhere")});
  ASSERT_OK(f);
  auto src = (*f)(base::Context::Background());
  ASSERT_TRUE(src) << "nothing is checked on disk";
  auto* file = dynamic_cast<sources::file::FileSource*>(src->get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->workDir, "/nowhere") << "a later option overwrites an earlier one";
}

TEST(SourceFactory, EtcdWithoutClientFails) {
  auto f = NewConfigSourceFactory("etcd");
  ASSERT_OK(f);
  auto src = (*f)(base::Context::Background());
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().Text(), "result: InvalidArgument, message: etcd client is nil, caused by: <nil> ");
}

TEST(SourceFactory, EtcdUsesTheLastNamespaceAndTheKeyMapping) {
  auto server = testsupport::EtcdServer::Start();
  if (!server) GTEST_SKIP() << testsupport::EtcdServer::SkipReason();
  ASSERT_TRUE(server->Put("/first/config/team/redis", "Server = \"first\""));
  ASSERT_TRUE(server->Put("/second/config/team/redis", "Server = \"second\""));
  auto client = pkg::etcd::New(base::Context::Background(), {.Endpoints = {server->Endpoint()}});
  ASSERT_OK(client);
  auto f = NewConfigSourceFactory(
      "etcd", {WithETCDClient(*client), WithNamespace("/first"), WithNamespace("/second"),
               WithModifyConfigKeyFunc([](const std::string& name) { return "team/" + name; })});
  ASSERT_OK(f);
  auto src = (*f)(base::Context::Background());
  ASSERT_OK(src);
  EXPECT_EQ((*src)->GetRedisConfig()->Server, "second");
  auto* closer = dynamic_cast<sources::ShutDowner*>(src->get());
  ASSERT_NE(closer, nullptr);
  closer->ShutDown();
}

class DefaultSlot : public ::testing::Test {
 protected:
  void SetUp() override { ResetDefaultForTesting(); }
  void TearDown() override { ResetDefaultForTesting(); }
};

TEST_F(DefaultSlot, FirstUseFromManyThreadsBuildsOneEnvironmentSource) {
  for (int round = 0; round < 20; ++round) {
    ResetDefaultForTesting();
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<std::shared_ptr<sources::Source>> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = Default();
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_NE(got[0], nullptr);
    EXPECT_NE(dynamic_cast<sources::env::EnvSource*>(got[0].get()), nullptr);
    for (const auto& s : got) EXPECT_EQ(s, got[0]);
    EXPECT_EQ(Default(), got[0]);
  }
}

TEST_F(DefaultSlot, AnInstalledSourceIsReturnedAndNoEnvironmentSourceIsBuilt) {
  auto installed = std::make_shared<sources::file::FileSource>("/srv/config");
  SetDefault(installed);
  EXPECT_EQ(Default(), installed);
  EXPECT_EQ(Default(), installed);
}

}  // namespace
}  // namespace rer_over::configcenter
