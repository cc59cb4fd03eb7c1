// What the device library tells about the machine: the query interface each platform implements
// (mac/, linux/), its records, and the facts and text helpers both platforms share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace gatelite::DeviceInfo {

struct NetworkAdapterInfo {
  std::string description;
  std::string name;
  std::string macAddress;
  int64_t speed = 0;
  uint32_t status = 0;
};

struct DiskInfo {
  std::string model;
  std::string serialNumber;
  std::string interfaceType;
  int64_t size = 0;
};

struct ThreeTextRecord {
  std::string first;
  std::string second;
  std::string third;
};

struct ProcessorInfo {
  std::string name;
  std::string cpuId;
  int32_t cores = 0;
};

struct ComputerSystemInfo {
  bool inDomain = false;
  std::string pcDomain;
  std::string domainPcName;
  std::string manufacturer;  // base64url
  std::string model;         // base64url
};

// The device facts by JSON key, in ascending byte order of the keys; a key may gather several values.
using DeviceInfoMap = std::map<std::string, std::vector<std::string>>;

class KDeviceInfoQueryInterface {
 public:
  virtual ~KDeviceInfoQueryInterface() = default;
  virtual std::vector<NetworkAdapterInfo> getNetworkAdapters() = 0;
  virtual std::vector<DiskInfo> getDisks() = 0;
  virtual std::vector<ThreeTextRecord> getThreeTextRecords() = 0;
  virtual std::vector<ProcessorInfo> getProcessors() = 0;
  virtual std::vector<ComputerSystemInfo> getComputerSystems() = 0;
  virtual std::vector<std::string> getSingleTextRecords() = 0;
  virtual DeviceInfoMap collectDeviceInfo() = 0;
  // getDeviceJsonInfo is the device facts as one compact JSON object.
  virtual std::string getDeviceJsonInfo() = 0;
  virtual std::string getNetworkStatus() = 0;
};

// Each platform's sources define these.
// newDeviceInfoQuery makes the platform's query (the caller owns it).
KDeviceInfoQueryInterface* newDeviceInfoQuery();
// getPlatformType is "mac" or "linux".
std::string getPlatformType();
// readPlatformVersion reads the operating system's version text (getPlatformVersion caches it).
std::string readPlatformVersion();
// readHostName is the machine's host name, or empty when it cannot be read.
std::string readHostName();

// getPlatformVersion is readPlatformVersion, read once per process.
std::string getPlatformVersion();
// getDeviceName is the base64url of "(host name)" without a leading "desktop-" (any letter case);
// empty when nothing of the name is left.
std::string getDeviceName();
std::string deviceNameFromHostName(std::string_view hostName);

// mapToJson writes the map as one compact JSON object: a key without values as "", one value as a
// string (an array when isArrayKey says so), several as an array. Empty when writing fails.
std::string mapToJson(const DeviceInfoMap& map,
                      const std::function<bool(const std::string&)>& isArrayKey = {});

// splitText cuts text at every delim and keeps the non-empty pieces; an empty delim gives the
// whole text. joinTexts puts sep between the texts.
std::vector<std::string> splitText(std::string_view text, std::string_view delim);
std::string joinTexts(const std::vector<std::string>& texts, std::string_view sep);
// normalizeMacAddress writes six pieces of one or two digits with two digits each ("a:0:..." to
// "0a:00:..."); any other text stays as it is.
std::string normalizeMacAddress(const std::string& mac);

namespace internal {
// Forgets the cached platform version, so that a test reads it again.
void resetPlatformVersionForTesting();
}  // namespace internal

}  // namespace gatelite::DeviceInfo
