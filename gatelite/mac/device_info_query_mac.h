// The macOS device query: the device facts of this machine through the macOS layer
// (mac_platform.h). The serial number, the model identifier and the system version are read once
// per process; the MAC address and the network state on every call.
#pragma once

#include <string>

#include "gatelite/src/device_info.h"

namespace gatelite::DeviceInfo {

class KDeviceInfoQuery : public KDeviceInfoQueryInterface {
 public:
  std::vector<NetworkAdapterInfo> getNetworkAdapters() override;
  std::vector<DiskInfo> getDisks() override;
  std::vector<ThreeTextRecord> getThreeTextRecords() override;
  std::vector<ProcessorInfo> getProcessors() override;
  std::vector<ComputerSystemInfo> getComputerSystems() override;
  std::vector<std::string> getSingleTextRecords() override;
  DeviceInfoMap collectDeviceInfo() override;
  std::string getDeviceJsonInfo() override;
  // getNetworkStatus is "online" or "offline", from the reachability monitor (started on first use).
  std::string getNetworkStatus() override;
};

// The platform serial number ("" when unreadable) and the model identifier ("unknown" when
// unreadable), cached.
std::string getSerialNumber();
std::string getModelIdentifier();
// getPrimaryInterfaceName is the first interface with an IPv4 address that is up and not loopback.
std::string getPrimaryInterfaceName();
// getMacAddress is the ethernet address of the primary interface ("0a:1b:..."), or "".
std::string getMacAddress();
void startReachabilityMonitor();
bool isNetworkReachable();

namespace internal {
// Forgets the cached serial number, model identifier and monitor start.
void resetMacFactsForTesting();
}  // namespace internal

}  // namespace gatelite::DeviceInfo
