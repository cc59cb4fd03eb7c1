// The macOS device query over a fake platform: the device JSON, the MAC address of the primary
// interface, the cached facts and the network state.
#include "gatelite/mac/device_info_query_mac.h"

#include <gtest/gtest.h>

#include "gatelite/mac/fake_mac_platform_testing.h"
#include "gatelite/src/base64url.h"

namespace gatelite::DeviceInfo {
namespace {

using mac::InterfaceAddress;
using mac::testing::EthernetInterface;
using mac::testing::ScopedFakeMacPlatform;

std::string B64(const std::string& text) { return toBase64Url(StdByteArray(text)); }

void Add(std::vector<InterfaceAddress>& list, const std::vector<InterfaceAddress>& more) {
  list.insert(list.end(), more.begin(), more.end());
}

TEST(MacDeviceQueryTest, DeviceJsonHasItsMembersInByteOrder) {
  ScopedFakeMacPlatform platform;
  Add(platform.fake.interfaces, EthernetInterface("lo0", {0, 0, 0, 0, 0, 0}, true, true));
  Add(platform.fake.interfaces, EthernetInterface("en0", {0x0a, 0x00, 0x1b, 0xc2, 0x03, 0xff}));
  KDeviceInfoQuery query;
  EXPECT_EQ(query.getDeviceJsonInfo(),
            R"({"device_manufacturer":")" + B64("apple") + R"(","device_model":")" + B64("Mac14,2") +
                R"(","mac_addr":"0a:00:1b:c2:03:ff","network_status":"4294967295",)"
                R"("serial_number":"C02TESTSERIAL","system":"mac"})");
}

TEST(MacDeviceQueryTest, MacAddressIsThePrimaryInterfacesEthernetAddress) {
  const struct {
    std::string name;
    std::function<void(std::vector<InterfaceAddress>&)> interfaces;
    std::string mac;
  } cases[] = {
      {"first up non-loopback IPv4 interface",
       [](auto& l) {
         Add(l, EthernetInterface("lo0", {1, 1, 1, 1, 1, 1}, true, true));
         Add(l, EthernetInterface("en5", {2, 2, 2, 2, 2, 2}, false));
         Add(l, EthernetInterface("en0", {0xa, 0, 0xb, 0, 0xc, 0}));
         Add(l, EthernetInterface("en1", {3, 3, 3, 3, 3, 3}));
       },
       "0a:00:0b:00:0c:00"},
      {"only loopback and down interfaces",
       [](auto& l) {
         Add(l, EthernetInterface("lo0", {1, 1, 1, 1, 1, 1}, true, true));
         Add(l, EthernetInterface("en0", {2, 2, 2, 2, 2, 2}, false));
       },
       ""},
      {"primary without an ethernet address",
       [](auto& l) {
         l.push_back({.name = "utun0", .family = InterfaceAddress::Family::IPv4, .up = true});
         l.push_back({.name = "utun0",
                      .family = InterfaceAddress::Family::Link,
                      .up = true,
                      .linkType = 0,
                      .linkAddress = {1, 2, 3, 4, 5, 6}});
         Add(l, EthernetInterface("en0", {2, 2, 2, 2, 2, 2}));
       },
       ""},
      {"link address of another length",
       [](auto& l) {
         l.push_back({.name = "en0",
                      .family = InterfaceAddress::Family::Link,
                      .up = true,
                      .linkType = mac::kLinkTypeEthernet,
                      .linkAddress = {1, 2, 3, 4, 5, 6, 7, 8}});
         l.push_back({.name = "en0", .family = InterfaceAddress::Family::IPv4, .up = true});
       },
       ""},
      {"entries without an address are passed over",
       [](auto& l) {
         l.push_back({.name = "en9", .family = InterfaceAddress::Family::None, .up = true});
         Add(l, EthernetInterface("en0", {0xde, 0xad, 0xbe, 0xef, 0, 1}));
       },
       "de:ad:be:ef:00:01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedFakeMacPlatform platform;
    c.interfaces(platform.fake.interfaces);
    EXPECT_EQ(getMacAddress(), c.mac);
    const std::string json = KDeviceInfoQuery().getDeviceJsonInfo();
    EXPECT_EQ(json.find("\"mac_addr\"") != std::string::npos, !c.mac.empty()) << json;
    EXPECT_EQ(json.find("\"network_status\"") != std::string::npos, !c.mac.empty()) << json;
  }
}

TEST(MacDeviceQueryTest, NoInterfaceListLeavesTheAddressOut) {
  ScopedFakeMacPlatform platform;
  platform.fake.interfacesReadable = false;
  platform.fake.serial.reset();
  platform.fake.model.reset();
  EXPECT_EQ(KDeviceInfoQuery().getDeviceJsonInfo(), R"({"device_manufacturer":")" + B64("apple") +
                                                        R"(","device_model":")" + B64("unknown") +
                                                        R"(","serial_number":"","system":"mac"})");
}

TEST(MacDeviceQueryTest, FactsAreReadOncePerProcess) {
  ScopedFakeMacPlatform platform;
  EXPECT_EQ(getSerialNumber(), "C02TESTSERIAL");
  platform.fake.serial = "OTHER";
  EXPECT_EQ(getSerialNumber(), "C02TESTSERIAL");
  EXPECT_EQ(platform.fake.serialReads, 1);
  EXPECT_EQ(getModelIdentifier(), "Mac14,2");
  platform.fake.model = std::string("Other\0", 6);
  EXPECT_EQ(getModelIdentifier(), "Mac14,2");
}

TEST(MacDeviceQueryTest, SerialAndModelThatCannotBeReadInFull) {
  const struct {
    std::optional<std::string> serial;
    std::optional<std::string> model;
    std::string wantSerial, wantModel;
  } cases[] = {
      {std::nullopt, std::nullopt, "", "unknown"},
      {std::string(99, 'S'), std::string(), std::string(99, 'S'), "unknown"},
      {std::string(100, 'S'), std::string("MacBookPro18,3\0junk", 19), "", "MacBookPro18,3"},
  };
  for (const auto& c : cases) {
    ScopedFakeMacPlatform platform;
    platform.fake.serial = c.serial;
    platform.fake.model = c.model;
    EXPECT_EQ(getSerialNumber(), c.wantSerial);
    EXPECT_EQ(getModelIdentifier(), c.wantModel);
  }
}

TEST(MacDeviceQueryTest, PlatformVersionFromTheProcessOrTheCommand) {
  const struct {
    std::optional<mac::OsVersion> version;
    std::optional<std::string> command;
    std::string want;
    bool askedCommand;
  } cases[] = {
      {mac::OsVersion{14, 2, 1}, std::nullopt, "14.2.1", false},
      {mac::OsVersion{14, 2, 0}, std::nullopt, "14.2", false},
      {mac::OsVersion{10, 0, 0}, std::nullopt, "10.0", false},
      {std::nullopt, "13.6.1\n", "13.6.1", true},
      {std::nullopt, std::string(200, '9'), std::string(126, '9'),
       true},  // one 128-byte read, less its last byte
      {std::nullopt, std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    ScopedFakeMacPlatform platform;
    platform.fake.osVersion = c.version;
    platform.fake.commandOutput = c.command;
    EXPECT_EQ(getPlatformVersion(), c.want);
    EXPECT_EQ(platform.fake.commands.size(), c.askedCommand ? 1u : 0u);
    if (c.askedCommand) {
      EXPECT_EQ(platform.fake.commands.front(), "sw_vers -productVersion");
    }
    platform.fake.osVersion = mac::OsVersion{99, 1, 1};
    EXPECT_EQ(getPlatformVersion(), c.want);  // read once
  }
}

TEST(MacDeviceQueryTest, NetworkStatusIsOnlineOrOfflineAndStartsTheMonitorOnce) {
  ScopedFakeMacPlatform platform;
  KDeviceInfoQuery query;
  EXPECT_EQ(query.getNetworkStatus(), "online");
  platform.fake.reachable = false;
  EXPECT_EQ(query.getNetworkStatus(), "offline");
  EXPECT_EQ(platform.fake.monitorStarts, 1);
}

TEST(MacDeviceQueryTest, ComputerSystemCarriesManufacturerAndModel) {
  ScopedFakeMacPlatform platform;
  const auto systems = KDeviceInfoQuery().getComputerSystems();
  ASSERT_EQ(systems.size(), 1u);
  EXPECT_FALSE(systems[0].inDomain);
  EXPECT_EQ(systems[0].manufacturer, "YXBwbGU=");
  EXPECT_EQ(fromBase64Url(systems[0].model).text(), "Mac14,2");
}

}  // namespace
}  // namespace gatelite::DeviceInfo
