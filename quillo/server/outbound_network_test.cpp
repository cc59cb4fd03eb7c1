#include "quillo/server/outbound_network.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "quillo/core/config.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::server {
namespace {

// recording installs nothing and lists which installers ran, in order.
struct recording {
  std::vector<std::string> ran;
  OutboundClientInstallers installers() {
    auto note = [this](const char* name) { ran.emplace_back(name); };
    return {
        .ProcessDefault = [note](http::TransportPtr) { note("process-default"); },
        .BackendChat = [note](http::HTTPClientPtr) { note("backend-chat"); return base::Error(); },
        .CustomModel = [note](http::HTTPClientPtr) { note("custom-model"); return base::Error(); },
        .ORB = [note](http::TransportPtr) { note("orb"); return base::Error(); },
        .PublicAPI = [note](http::TransportPtr) { note("public-api"); return base::Error(); },
        .FirstPartyBase = [note](http::TransportPtr) { note("first-party-base"); return base::Error(); },
        .Direct = [note] { note("direct"); return base::Error(); },
    };
  }
};

class OutboundNetworkTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir.path() + "/" + name;
    EXPECT_OK(base::fs::WriteFile(path, text));
    return path;
  }
  testsupport::TempDir dir;
  base::Context ctx = base::Context::Background();
  recording rec;
  OutboundNetworkState state{rec.installers()};
};

TEST_F(OutboundNetworkTest, NoSourceChoosesDirectWithTheUserEndpointClientOnly) {
  auto got = PrepareOutboundNetwork(ctx, state, nullptr, "", std::nullopt);
  ASSERT_OK(got);
  EXPECT_EQ(*got, nullptr);
  EXPECT_EQ(state.Profile(), OutboundNetworkProfile::Direct);
  EXPECT_EQ(rec.ran, (std::vector<std::string>{"custom-model", "direct"}));
  // A table after that conflicts.
  auto later = PrepareOutboundNetwork(ctx, state, nullptr, "", write("hosts", "127.0.0.1 a.test\n"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(), "outbound network profile conflicts with the active process profile");
}

TEST_F(OutboundNetworkTest, ATableInstallsEveryClientOnceAndOnlyTheSameTableRepeats) {
  const std::string hosts = write("hosts", "127.0.0.1 a.test\n10.0.0.5 b.test\n");
  auto first = PrepareOutboundNetwork(ctx, state, nullptr, "", hosts);
  ASSERT_OK(first);
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ(state.Profile(), OutboundNetworkProfile::HostOverrides);
  EXPECT_EQ(rec.ran, (std::vector<std::string>{"first-party-base", "custom-model", "backend-chat", "orb", "public-api",
                                               "process-default"}));
  rec.ran.clear();
  auto again = PrepareOutboundNetwork(ctx, state, nullptr, "", write("reordered", "# same\n10.0.0.5 B.test\n127.0.0.1 a.test\n"));
  ASSERT_OK(again);
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(rec.ran.empty());
  for (std::optional<std::string> other : {std::optional<std::string>(write("other", "127.0.0.2 a.test\n")),
                                           std::optional<std::string>()}) {
    auto conflict = PrepareOutboundNetwork(ctx, state, nullptr, "", other);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().Text(), "outbound network profile conflicts with the active process profile");
  }
}

TEST_F(OutboundNetworkTest, TheLaunchSourceWinsAndAConfiguredOneIsReadBesideTheConfiguration) {
  ASSERT_OK(base::fs::MkdirAll(dir.path() + "/conf"));
  write("conf/hosts.txt", "127.0.0.1 configured.test\n");
  core::Config cfg;
  cfg.Network.HostOverridesSource = "hosts.txt";
  auto configured = ResolveHostOverridesSource(&cfg, dir.path() + "/conf/config.json", std::nullopt);
  ASSERT_OK(configured);
  EXPECT_EQ(*configured, dir.path() + "/conf/hosts.txt");
  auto launch = ResolveHostOverridesSource(&cfg, dir.path() + "/conf/config.json", dir.path() + "/launch.txt");
  ASSERT_OK(launch);
  EXPECT_EQ(*launch, dir.path() + "/launch.txt");
  auto none = ResolveHostOverridesSource(nullptr, "", std::nullopt);
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  auto empty = ResolveHostOverridesSource(&cfg, "", std::string());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "resolve launch host override source: host override source is empty");
}

TEST_F(OutboundNetworkTest, AFailedInstallLeavesTheProfileUnset) {
  auto in = rec.installers();
  in.BackendChat = [](http::HTTPClientPtr) { return base::New("backend chat HTTP client already set to a different client"); };
  OutboundNetworkState failing(in);
  auto got = PrepareOutboundNetwork(ctx, failing, nullptr, "", write("hosts", "127.0.0.1 a.test\n"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "install outbound network transport: install backend chat HTTP client: backend chat HTTP client already "
            "set to a different client");
  EXPECT_EQ(failing.Profile(), OutboundNetworkProfile::Unset);
  auto missing = PrepareOutboundNetwork(ctx, state, nullptr, "", dir.path() + "/none.txt");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("open local file"), std::string::npos) << missing.error().Text();
  EXPECT_EQ(state.Profile(), OutboundNetworkProfile::Unset);
}

}  // namespace
}  // namespace quillo::server
