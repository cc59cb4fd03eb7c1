// LinuxMacPlatform serves the macOS layer from Linux calls, so that the macOS sources build and
// run here: getifaddrs (packet addresses stand for link-layer ones), gethostname, the firmware's
// product name for "hw.model" and its serial for the platform serial number, uname's release for
// the system version, popen, $HOME, and property lists written as files of our own.
#pragma once

#include "gatelite/mac/mac_platform.h"

namespace gatelite::mac {

class LinuxMacPlatform : public IMacPlatform {
 public:
  bool interfaceAddresses(std::vector<InterfaceAddress>& out) override;
  bool hostName(std::string& out) override;
  std::optional<std::string> sysctlValue(const std::string& name) override;
  std::optional<std::string> platformSerialNumber() override;
  std::optional<OsVersion> processOsVersion() override;
  std::optional<std::string> commandLine(const std::string& command, size_t bufferSize) override;
  std::string homeDirectory() override;
  bool pathExists(const std::string& path) override;
  bool createDirectories(const std::string& path) override;
  bool createEmptyFile(const std::string& path) override;
  std::string expandTilde(const std::string& path) override;
  std::optional<Dictionary> readDictionary(const std::string& path) override;
  bool writeDictionary(const std::string& path, const Dictionary& dictionary) override;
  void startReachabilityMonitor() override {}
  // isNetworkReachable: some interface other than loopback is up, running and has an IP address.
  bool isNetworkReachable() override;
};

}  // namespace gatelite::mac
