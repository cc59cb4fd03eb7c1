#include "gatelite/mac/mac_platform.h"

#include <atomic>

#include "gatelite/mac/device_info_query_mac.h"
#include "gatelite/mac/linux_mac_platform.h"

namespace gatelite::mac {
namespace {

IMacPlatform& defaultPlatform() {
  static LinuxMacPlatform platform;
  return platform;
}

std::atomic<IMacPlatform*> platformInUse{nullptr};

}  // namespace

IMacPlatform& Platform() {
  IMacPlatform* p = platformInUse.load(std::memory_order_acquire);
  return p != nullptr ? *p : defaultPlatform();
}

namespace internal {
IMacPlatform* setPlatformForTesting(IMacPlatform* platform) {
  IMacPlatform* previous = platformInUse.exchange(platform, std::memory_order_acq_rel);
  DeviceInfo::internal::resetMacFactsForTesting();
  DeviceInfo::internal::resetPlatformVersionForTesting();
  return previous;
}
}  // namespace internal

}  // namespace gatelite::mac
