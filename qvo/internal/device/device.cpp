#include "qvo/internal/device/device.h"

namespace qvo::internal::device {

const base::Error ErrDeviceMissing = base::New("qvo device missing");

namespace {
const base::ContextKey<DevicePtr> deviceKey("qvo device");
}  // namespace

base::Result<DevicePtr> GetDevice(const base::Context& ctx) {
  const DevicePtr* d = ctx.Value(deviceKey);
  if (!d || !*d) return std::unexpected(ErrDeviceMissing);
  return *d;
}

base::Context WithDevice(const base::Context& ctx, DevicePtr d) {
  return base::WithValue(ctx, deviceKey, std::move(d));
}

}  // namespace qvo::internal::device
