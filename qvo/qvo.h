// The open-platform kit shared by the suite's applications: the device record and the two
// request-environment fields ("X-Real-IP", "User-Agent") a request carries in its context, with
// their readers and setters; the kit's error values. Id mixing, the token record and the signature
// error live in internal/.
//
//   ctx = qvo::WithRealIP(ctx, "10.0.0.1");
//   auto ip = qvo::GetRealIP(ctx);       // Result<std::string>, "qvo env field missing" when unset
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "qvo/internal/device/device.h"
#include "qvo/internal/env/env.h"
#include "qvo/internal/schemas/schemas.h"

namespace qvo {

using Device = internal::schemas::Device;
using DeviceRecord = internal::schemas::DeviceRecord;
using DevicePtr = internal::device::DevicePtr;

extern const base::Error ErrClaimsMissing;         // "qvo claims missing"
extern const base::Error ErrClaimsInvalid;         // "qvo claims invalid"
extern const base::Error ErrTokenMissing;          // "qvo token missing"
extern const base::Error ErrSignMethodUnexpected;  // "sign method unexpected"
extern const base::Error ErrPublicKeyNotExist;     // "public key not exist"
extern const base::Error& ErrEnvFieldMissing;      // "qvo env field missing", the env package's value
extern const base::Error& ErrDeviceMissing;        // "qvo device missing", the device package's value
extern const base::Error& ErrExIdNotExist;         // "exId is not exist", the schemas package's value

// GetDevice is the device the context carries.
base::Result<DevicePtr> GetDevice(const base::Context& ctx);
base::Context WithDevice(const base::Context& ctx, DevicePtr d);
// WithDeviceOriginIP stores a device whose only field is its origin address.
base::Context WithDeviceOriginIP(const base::Context& ctx, std::string ip);

// The request-environment fields.
base::Result<std::string> GetRealIP(const base::Context& ctx);
base::Result<std::string> GetUserAgent(const base::Context& ctx);
base::Context WithRealIP(const base::Context& ctx, std::string ip);
base::Context WithUserAgent(const base::Context& ctx, std::string ua);

}  // namespace qvo
