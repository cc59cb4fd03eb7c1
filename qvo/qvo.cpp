#include "qvo/qvo.h"

namespace qvo {

const base::Error ErrClaimsMissing = base::New("qvo claims missing");
const base::Error ErrClaimsInvalid = base::New("qvo claims invalid");
const base::Error ErrTokenMissing = base::New("qvo token missing");
const base::Error ErrSignMethodUnexpected = base::New("sign method unexpected");
const base::Error ErrPublicKeyNotExist = base::New("public key not exist");
const base::Error& ErrEnvFieldMissing = internal::env::ErrFieldMissing;
const base::Error& ErrDeviceMissing = internal::device::ErrDeviceMissing;
const base::Error& ErrExIdNotExist = internal::schemas::ErrExIdNotExist;

base::Result<DevicePtr> GetDevice(const base::Context& ctx) { return internal::device::GetDevice(ctx); }
base::Context WithDevice(const base::Context& ctx, DevicePtr d) {
  return internal::device::WithDevice(ctx, std::move(d));
}

base::Context WithDeviceOriginIP(const base::Context& ctx, std::string ip) {
  auto d = std::make_shared<DeviceRecord>();
  d->OriginIP = std::move(ip);
  return WithDevice(ctx, std::move(d));
}

base::Result<std::string> GetRealIP(const base::Context& ctx) {
  return internal::env::RealIP().GetString(ctx);
}
base::Result<std::string> GetUserAgent(const base::Context& ctx) {
  return internal::env::UserAgent().GetString(ctx);
}
base::Context WithRealIP(const base::Context& ctx, std::string ip) {
  return internal::env::RealIP().WithValue(ctx, std::move(ip));
}
base::Context WithUserAgent(const base::Context& ctx, std::string ua) {
  return internal::env::UserAgent().WithValue(ctx, std::move(ua));
}

}  // namespace qvo
