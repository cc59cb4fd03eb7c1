// The Linux device query: the MAC address and the disk serial number of KLinuxSysInfo, read once
// per process, and the operating system's name from "hostnamectl" for the device headers.
#pragma once

#include <string>
#include <string_view>

#include "gatelite/src/device_info.h"

namespace gatelite::DeviceInfo {

class KDeviceInfoQuery : public KDeviceInfoQueryInterface {
 public:
  std::vector<NetworkAdapterInfo> getNetworkAdapters() override;
  std::vector<DiskInfo> getDisks() override;
  std::vector<ThreeTextRecord> getThreeTextRecords() override { return {}; }
  std::vector<ProcessorInfo> getProcessors() override;
  std::vector<ComputerSystemInfo> getComputerSystems() override { return {}; }
  std::vector<std::string> getSingleTextRecords() override { return {}; }
  DeviceInfoMap collectDeviceInfo() override;
  std::string getDeviceJsonInfo() override;
  // Linux has no network state to tell: "" (the export answers "unknown").
  std::string getNetworkStatus() override { return ""; }
};

// platformVersionFromHostnamectl is the "Operating System" value of hostnamectl's output, with
// every byte outside printable ASCII and each of "()/:;" as "_"; "" without such a line.
std::string platformVersionFromHostnamectl(std::string_view output);

namespace internal {
// Forgets the cached adapters, disks and processors.
void resetLinuxFactsForTesting();
}  // namespace internal

}  // namespace gatelite::DeviceInfo
