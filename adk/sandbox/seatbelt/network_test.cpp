#include "adk/sandbox/seatbelt/network.h"

#include <gtest/gtest.h>

#include "adk/sandbox/seatbelt/rules.h"

namespace adk::sandbox::seatbelt {
namespace {

using contract::ProxyPolicyInputs;

TEST(SeatbeltNetwork, EnabledRestrictedAndSocketOnlySections) {
  EXPECT_EQ(DynamicNetworkPolicy("enabled", false, {}),
            "(allow network-outbound)\n(allow network-inbound)\n" + std::string(SeatbeltNetworkRules));
  EXPECT_EQ(DynamicNetworkPolicy("restricted", false, {}), "");
  EXPECT_EQ(DynamicNetworkPolicy("bogus", false, {}), "");
  EXPECT_EQ(DynamicNetworkPolicy("restricted", false, ProxyPolicyInputs{.AllowUnixSockets = {"/tmp/a.sock"}}),
            "; allow unix domain sockets for local IPC\n"
            "(allow system-socket (socket-domain AF_UNIX))\n"
            "(allow network-bind (local unix-socket (subpath (param \"UNIX_SOCKET_PATH_0\"))))\n"
            "(allow network-outbound (remote unix-socket (subpath (param \"UNIX_SOCKET_PATH_0\"))))\n" +
                std::string(SeatbeltNetworkRules));
  EXPECT_EQ(DynamicNetworkPolicy("enabled", false, ProxyPolicyInputs{.AllowUnixSockets = {"/s"}}),
            "(allow network-outbound)\n(allow network-inbound)\n; allow unix domain sockets for local IPC\n"
            "(allow system-socket (socket-domain AF_UNIX))\n"
            "(allow network-bind (local unix-socket (subpath (param \"UNIX_SOCKET_PATH_0\"))))\n"
            "(allow network-outbound (remote unix-socket (subpath (param \"UNIX_SOCKET_PATH_0\"))))\n" +
                std::string(SeatbeltNetworkRules));
}

TEST(SeatbeltNetwork, SocketParametersAreUniqueAndSorted) {
  ProxyPolicyInputs in{.AllowUnixSockets = {"/b", "/a", "/b"}};
  EXPECT_EQ(UnixSocketDirParams(in),
            (std::vector<Param>{{"UNIX_SOCKET_PATH_0", "/a"}, {"UNIX_SOCKET_PATH_1", "/b"}}));
  ProxyPolicyInputs all{.AllowUnixSockets = {"/b"}, .DangerouslyAllowAllUnixSockets = true};
  EXPECT_TRUE(UnixSocketDirParams(all).empty());
  EXPECT_EQ(UnixSocketPolicy(all),
            "(allow system-socket (socket-domain AF_UNIX))\n(allow network-bind (local unix-socket))\n"
            "(allow network-outbound (remote unix-socket))\n");
  EXPECT_EQ(UnixSocketPolicy({}), "");
}

TEST(SeatbeltNetwork, ProxyRoutedTrafficReachesOnlyTheLoopbackPorts) {
  ProxyPolicyInputs bound{.LoopbackPorts = {8080}, .ProxyRouted = true, .AllowLocalBinding = true};
  EXPECT_EQ(DynamicNetworkPolicy("enabled", true, bound),
            "; allow local binding and loopback traffic\n"
            "(allow network-bind (local ip \"*:*\"))\n"
            "(allow network-inbound (local ip \"localhost:*\"))\n"
            "(allow network-outbound (remote ip \"localhost:*\"))\n"
            "; allow DNS lookups while application traffic remains proxy-routed\n"
            "(allow network-outbound (remote ip \"*:53\"))\n"
            "(allow network-outbound (remote ip \"localhost:8080\"))\n" +
                std::string(SeatbeltNetworkRules));
  ProxyPolicyInputs unbound{.LoopbackPorts = {8080}, .ProxyRouted = true};
  EXPECT_EQ(DynamicNetworkPolicy("restricted", false, unbound),
            "(allow network-outbound (remote ip \"localhost:8080\"))\n" + std::string(SeatbeltNetworkRules));
  // A managed network keeps the proxy-routed form even with the network enabled.
  EXPECT_EQ(DynamicNetworkPolicy("enabled", true, {}), std::string(SeatbeltNetworkRules));
}

TEST(SeatbeltRules, FixedTextsKeepTheirOrderAndEndWithALineBreak) {
  for (auto text : {SeatbeltBasePolicy, SeatbeltPreferencesPolicy, SeatbeltPlatformDefaultsPolicy,
                    SeatbeltTemporaryDirectoriesPolicy, SeatbeltNetworkRules}) {
    EXPECT_TRUE(text.ends_with('\n'));
  }
  EXPECT_TRUE(SeatbeltBasePolicy.starts_with("(version 1)\n"));
  ASSERT_NE(SeatbeltBasePolicy.find("(allow"), std::string_view::npos);
  EXPECT_LT(SeatbeltBasePolicy.find("(deny default)"), SeatbeltBasePolicy.find("(allow"));
  EXPECT_TRUE(SeatbeltTemporaryDirectoriesPolicy.starts_with('\n'));
  EXPECT_EQ(SeatbeltTemporaryDirectoriesPolicy.find("(deny"), std::string_view::npos);
}

}  // namespace
}  // namespace adk::sandbox::seatbelt
