#include "quillo/cmd/quillo/broker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "base/fs.h"
#include "quillo/core/config.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace quillo::cmd::quillo {
namespace {

using testsupport::GetEnv;

class fakeHost : public BrokerHost {
 public:
  base::Error Close() override {
    closes++;
    return {};
  }
  base::Result<std::shared_ptr<::quillo::core::BrokerSessionGrant>> OpenSession(
      std::shared_ptr<const adk::sandbox::accessmap::Map>) override {
    return std::unexpected(base::New("no sessions here"));
  }
  int closes = 0;
};

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("broker-test");
    ASSERT_OK(dir);
    dir_ = *dir;
    exe_ = base::fs::Join({dir_, "quillo"});
    proxy_ = base::fs::Join({dir_, std::string(ProxyName)});
    env_.executable = [this] { return base::Result<std::string>(exe_); };
    env_.startHost = [this](const base::Context&, const std::string& real,
                            Sink) -> base::Result<std::shared_ptr<BrokerHost>> {
      startedWith_ = real;
      if (startErr_) return std::unexpected(startErr_);
      return host_;
    };
    cfg_.Sandbox.VeloCliPath = " /opt/velocli/bin/velocli ";
  }
  void TearDown() override { (void)base::fs::RemoveAll(dir_); }
  void MakeProxy(mode_t mode) {
    ASSERT_FALSE(base::fs::WriteFile(proxy_, "#!/bin/sh\n"));
    ASSERT_EQ(chmod(proxy_.c_str(), mode), 0);
  }
  std::string ConfigureError() {
    auto got = configureEmbeddedVELOCLIBroker(
        base::Context::Background(), &cfg_, [this](std::string_view t) { log_.append(t); }, env_);
    if (got) {
      (*got)();
      return "<configured>";
    }
    return got.error().Text();
  }

  std::string dir_, exe_, proxy_, log_;
  std::optional<std::string> startedWith_;
  base::Error startErr_;
  std::shared_ptr<fakeHost> host_ = std::make_shared<fakeHost>();
  brokerEnv env_;
  // The broker hands these to its children; the process's own environment never has them.
  testsupport::ScopedEnv pipeEnv_{"QUILLO_VELO_BROKER_PIPE", nullptr};
  testsupport::ScopedEnv tokenEnv_{"QUILLO_VELO_BROKER_TOKEN", nullptr};
  ::quillo::core::Config cfg_;
};

TEST_F(BrokerTest, NothingToDoWithoutAVelocliPath) {
  for (const char* path : {"", "   "}) {
    cfg_.Sandbox.VeloCliPath = path;
    auto got = configureEmbeddedVELOCLIBroker(base::Context::Background(), &cfg_, nullptr, env_);
    ASSERT_OK(got);
    ASSERT_TRUE(static_cast<bool>(*got));
    (*got)();
    EXPECT_EQ(cfg_.Sandbox.VeloCliPath, path);
    EXPECT_EQ(cfg_.VELOCLIBrokerRootRegistrar, nullptr);
  }
  auto none = configureEmbeddedVELOCLIBroker(base::Context::Background(), nullptr, nullptr, env_);
  ASSERT_OK(none);
  EXPECT_TRUE(static_cast<bool>(*none));
}

TEST_F(BrokerTest, ProxyChecksFailAndLeaveThePathCleared) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string want;
  };
  const std::string notAFile = "bundled velocli proxy is not a file: " + proxy_;
  const Case cases[] = {
      {"missing", [] {}, notAFile},
      {"directory", [&] { ASSERT_FALSE(base::fs::MkdirAll(proxy_)); }, notAFile},
      {"not executable", [&] { MakeProxy(0644); }, notAFile},
      {"symlink to an executable",
       [&] {
         std::string real = base::fs::Join({dir_, "real-proxy"});
         ASSERT_FALSE(base::fs::WriteFile(real, "#!/bin/sh\n"));
         ASSERT_EQ(chmod(real.c_str(), 0755), 0);
         ASSERT_OK(base::fs::Symlink(real, proxy_));
       },
       notAFile},
      {"real path is the proxy",
       [&] {
         MakeProxy(0755);
         cfg_.Sandbox.VeloCliPath = base::fs::Join({dir_, ".", std::string(ProxyName)});
       },
       "real velocli path resolves to the bundled proxy: " + proxy_},
      {"executable unknown",
       [&] {
         env_.executable = [] { return base::Result<std::string>(std::unexpected(base::New("no /proc"))); };
       },
       "resolve quillo executable: no /proc"},
      {"host fails",
       [&] {
         MakeProxy(0700);
         startErr_ = base::New("listen on broker socket: address in use");
       },
       "listen on broker socket: address in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::fs::RemoveAll(proxy_);
    cfg_.Sandbox.VeloCliPath = "/opt/velocli";
    c.prepare();
    EXPECT_EQ(ConfigureError(), c.want);
    EXPECT_EQ(cfg_.Sandbox.VeloCliPath, "");
    EXPECT_EQ(cfg_.VELOCLIBrokerRootRegistrar, nullptr);
    env_.executable = [this] { return base::Result<std::string>(exe_); };
    startErr_ = {};
  }
}

TEST_F(BrokerTest, TheDefaultHostIsTheRealBroker) {
  MakeProxy(0711);
  const std::string velocli = base::fs::Join({dir_, "velocli"});
  ASSERT_FALSE(base::fs::WriteFile(velocli, "#!/bin/sh\n", 0755));
  cfg_.Sandbox.VeloCliPath = velocli;
  brokerEnv env = defaultBrokerEnv();
  env.executable = env_.executable;
  auto got = configureEmbeddedVELOCLIBroker(base::Context::Background(), &cfg_, nullptr, env);
  ASSERT_OK(got);
  ASSERT_NE(cfg_.VELOCLIBrokerRootRegistrar, nullptr);
  auto session = cfg_.VELOCLIBrokerRootRegistrar->OpenSession({});
  ASSERT_OK(session);
  const std::string folder = (*session)->SocketDir();
  EXPECT_TRUE(base::fs::Exists(folder + "/broker.sock")) << folder;
  EXPECT_OK((*session)->RegisterAllowedRoot(dir_));
  const auto env2 = (*session)->Environment();
  ASSERT_EQ(env2.size(), 2u);
  EXPECT_EQ(env2[0], "QUILLO_VELO_BROKER_PIPE=" + folder + "/broker.sock");
  EXPECT_TRUE(env2[1].starts_with("QUILLO_VELO_BROKER_TOKEN=")) << env2[1];
  (*got)();
  EXPECT_FALSE(base::fs::Exists(folder));
  EXPECT_FALSE(base::fs::Exists(base::fs::Dir(folder))) << "the broker's folder goes with it";
  session->reset();
  EXPECT_EQ(cfg_.Sandbox.VeloCliPath, velocli);

  cfg_.Sandbox.VeloCliPath = "/opt/velocli";  // not there: the broker says why
  got = configureEmbeddedVELOCLIBroker(base::Context::Background(), &cfg_, nullptr, env);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "real velocli is not a file: /opt/velocli");
  EXPECT_EQ(cfg_.Sandbox.VeloCliPath, "");
}

TEST_F(BrokerTest, ARunningBrokerPointsTheConfigurationAtTheProxyUntilCleanup) {
  MakeProxy(0701);  // any execute bit will do
  auto got = configureEmbeddedVELOCLIBroker(
      base::Context::Background(), &cfg_, [this](std::string_view t) { log_.append(t); }, env_);
  ASSERT_OK(got);
  EXPECT_EQ(startedWith_, "/opt/velocli/bin/velocli");
  EXPECT_EQ(cfg_.Sandbox.VeloCliPath, proxy_);
  EXPECT_EQ(cfg_.VELOCLIBrokerRootRegistrar, host_);
  // Each session's socket and token are handed to its sandboxed commands, never set in the
  // process (its other threads read it).
  EXPECT_FALSE(GetEnv("QUILLO_VELO_BROKER_PIPE").has_value());
  EXPECT_FALSE(GetEnv("QUILLO_VELO_BROKER_TOKEN").has_value());
  EXPECT_EQ(log_, "quillo: embedded velocli broker ready: proxy=" + proxy_ + "\n");

  (*got)();
  EXPECT_EQ(cfg_.Sandbox.VeloCliPath, "/opt/velocli/bin/velocli");
  EXPECT_EQ(cfg_.VELOCLIBrokerRootRegistrar, nullptr);
  EXPECT_EQ(host_->closes, 1);
}

}  // namespace
}  // namespace quillo::cmd::quillo
