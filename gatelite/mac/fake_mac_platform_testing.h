// FakeMacPlatform: the macOS layer with the machine's facts set by the test and its home folder in
// a temporary directory (files are real: they are what the tests look at). ScopedFakeMacPlatform
// puts one in place for a test and the default back afterwards, the cached facts forgotten both
// times.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "gatelite/mac/linux_mac_platform.h"
#include "testsupport/temp_dir.h"

namespace gatelite::mac::testing {

class FakeMacPlatform : public LinuxMacPlatform {
 public:
  bool interfaceAddresses(std::vector<InterfaceAddress>& out) override {
    if (!interfacesReadable) return false;
    out = interfaces;
    return true;
  }
  bool hostName(std::string& out) override {
    if (!host) return false;
    out = *host;
    return true;
  }
  std::optional<std::string> sysctlValue(const std::string& name) override {
    return name == "hw.model" ? model : std::nullopt;
  }
  std::optional<std::string> platformSerialNumber() override {
    ++serialReads;
    return serial;
  }
  std::optional<OsVersion> processOsVersion() override { return osVersion; }
  std::optional<std::string> commandLine(const std::string& command, size_t bufferSize) override {
    commands.push_back(command);
    if (!commandOutput) return std::nullopt;
    return commandOutput->substr(0, bufferSize - 1);
  }
  std::string homeDirectory() override { return home; }
  void startReachabilityMonitor() override { ++monitorStarts; }
  bool isNetworkReachable() override { return reachable; }

  std::vector<InterfaceAddress> interfaces;
  bool interfacesReadable = true;
  std::optional<std::string> host = "test-host";
  std::optional<std::string> model = std::string("Mac14,2") + '\0';
  std::optional<std::string> serial = "C02TESTSERIAL";
  std::optional<OsVersion> osVersion = OsVersion{14, 2, 1};
  std::optional<std::string> commandOutput;
  std::vector<std::string> commands;
  std::string home;
  bool reachable = true;
  std::atomic<int> serialReads{0};
  int monitorStarts = 0;
};

// The entries an interface with an IPv4 address and an ethernet address gives.
inline std::vector<InterfaceAddress> EthernetInterface(const std::string& name, std::vector<uint8_t> mac,
                                                       bool up = true, bool loopback = false) {
  InterfaceAddress link{.name = name,
                        .family = InterfaceAddress::Family::Link,
                        .up = up,
                        .running = up,
                        .loopback = loopback,
                        .linkType = kLinkTypeEthernet,
                        .linkAddress = std::move(mac)};
  InterfaceAddress ip{
      .name = name, .family = InterfaceAddress::Family::IPv4, .up = up, .running = up, .loopback = loopback};
  return {link, ip};
}

class ScopedFakeMacPlatform {
 public:
  ScopedFakeMacPlatform() : dir_("gatelite-mac-") {
    fake.home = dir_.path();
    previous_ = internal::setPlatformForTesting(&fake);
  }
  ~ScopedFakeMacPlatform() { internal::setPlatformForTesting(previous_); }
  ScopedFakeMacPlatform(const ScopedFakeMacPlatform&) = delete;
  ScopedFakeMacPlatform& operator=(const ScopedFakeMacPlatform&) = delete;

  std::string Home(const std::string& rel) const { return dir_.Join(rel); }

  FakeMacPlatform fake;

 private:
  testsupport::TempDir dir_;
  IMacPlatform* previous_ = nullptr;
};

}  // namespace gatelite::mac::testing
