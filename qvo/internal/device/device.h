// The device record a request carries, kept in a context.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "qvo/internal/schemas/schemas.h"

namespace qvo::internal::device {

using DevicePtr = std::shared_ptr<const schemas::Device>;

// ErrDeviceMissing: "qvo device missing".
extern const base::Error ErrDeviceMissing;

// GetDevice is the device stored in ctx; ErrDeviceMissing when there is none.
base::Result<DevicePtr> GetDevice(const base::Context& ctx);
// WithDevice stores d (a null device reads as missing).
base::Context WithDevice(const base::Context& ctx, DevicePtr d);

}  // namespace qvo::internal::device
