// The macOS services the device library's macOS sources use, as one interface: the interface
// address list, the host name, kernel variables, the platform serial number, the system version
// and a command's first line, the home folder and its files, property lists of strings written
// atomically, and a network-reachability monitor. On this Linux build it is served by
// LinuxMacPlatform (linux_mac_platform.h) from Linux calls; tests put a fake in its place.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gatelite::mac {

// One entry of the interface address list: an interface and one of its addresses.
struct InterfaceAddress {
  enum class Family { None, IPv4, IPv6, Link, Other };
  std::string name;
  Family family = Family::None;  // None: the entry carries no address
  bool up = false;
  bool running = false;
  bool loopback = false;
  // Link-layer entries: the link type (6 is ethernet) and the hardware address.
  uint8_t linkType = 0;
  std::vector<uint8_t> linkAddress;
};

inline constexpr uint8_t kLinkTypeEthernet = 6;

struct OsVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};

using Dictionary = std::map<std::string, std::string>;

class IMacPlatform {
 public:
  virtual ~IMacPlatform() = default;
  // interfaceAddresses is the list in the system's order; false when it cannot be read.
  virtual bool interfaceAddresses(std::vector<InterfaceAddress>& out) = 0;
  // hostName is the host name; false when it cannot be read.
  virtual bool hostName(std::string& out) = 0;
  // sysctlValue is the raw value of a kernel variable ("hw.model"), NUL included; none on failure.
  virtual std::optional<std::string> sysctlValue(const std::string& name) = 0;
  // platformSerialNumber is the platform expert's serial number; none when it has none.
  virtual std::optional<std::string> platformSerialNumber() = 0;
  // processOsVersion is the system version the process information gives; none when unavailable.
  virtual std::optional<OsVersion> processOsVersion() = 0;
  // commandLine runs command through the shell and reads one line of its output (at most
  // bufferSize - 1 bytes, its line feed included); none when it cannot start or writes nothing.
  virtual std::optional<std::string> commandLine(const std::string& command, size_t bufferSize) = 0;

  // The user's home folder.
  virtual std::string homeDirectory() = 0;
  virtual bool pathExists(const std::string& path) = 0;
  // createDirectories makes path with every missing parent (each 0700).
  virtual bool createDirectories(const std::string& path) = 0;
  // createEmptyFile makes an empty file (0600).
  virtual bool createEmptyFile(const std::string& path) = 0;
  // expandTilde replaces a leading "~" by the home folder.
  virtual std::string expandTilde(const std::string& path) = 0;
  // readDictionary reads a property list holding one dictionary of strings; none when the file is
  // missing, empty or not such a list.
  virtual std::optional<Dictionary> readDictionary(const std::string& path) = 0;
  // writeDictionary writes the dictionary as a property list, aside and then into place (0600).
  virtual bool writeDictionary(const std::string& path, const Dictionary& dictionary) = 0;

  // The shared reachability monitor: started once, then asked.
  virtual void startReachabilityMonitor() = 0;
  virtual bool isNetworkReachable() = 0;
};

// Platform is the layer in use: LinuxMacPlatform unless a test put another in place.
IMacPlatform& Platform();

namespace internal {
// setPlatformForTesting puts platform in place (null: the default again) and returns the previous
// one; the device facts read from the previous one are forgotten.
IMacPlatform* setPlatformForTesting(IMacPlatform* platform);
}  // namespace internal

}  // namespace gatelite::mac
