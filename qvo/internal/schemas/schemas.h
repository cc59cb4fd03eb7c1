// The kit's shared types: the device record a request carries, the kinds of external and mixed
// ids, and the kit's error values.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace qvo::internal::schemas {

using AppPlatformType = std::string;
using AppType = int64_t;
using PlatformType = std::string;
using DeviceType = std::string;
// ExIdType: "user_id" or "dept_id".
using ExIdType = std::string;
// MixType: "company_id", "dept_id", "group_id", "user_id", "drive_id", "account_id".
using MixType = std::string;

class Device {
 public:
  virtual ~Device() = default;
  virtual std::string GetAppCompanyId() const = 0;
  virtual std::string GetAppDispatchChannel() const = 0;
  virtual std::string GetAppName() const = 0;
  virtual AppPlatformType GetAppPlatformType() const = 0;
  virtual AppType GetAppType() const = 0;
  virtual std::string GetAppVersion() const = 0;
  virtual std::string GetCode() const = 0;
  virtual std::string GetId() const = 0;
  virtual std::string GetName() const = 0;
  virtual std::string GetOriginIP() const = 0;
  virtual std::string GetPlatform() const = 0;
  virtual PlatformType GetPlatformType() const = 0;
  virtual std::string GetPlatformVersion() const = 0;
  virtual std::string GetSecurityCode() const = 0;
  virtual std::string GetSignature() const = 0;
  virtual std::string GetTrademark() const = 0;
  virtual DeviceType GetType() const = 0;
  virtual std::string GetVersion() const = 0;
};

// DeviceRecord is a plain device whose getters return its fields.
struct DeviceRecord final : Device {
  std::string AppCompanyId, AppDispatchChannel, AppName;
  AppPlatformType AppPlatformType_;
  AppType AppType_ = 0;
  std::string AppVersion, Code, Id, Name, OriginIP, Platform;
  PlatformType PlatformType_;
  std::string PlatformVersion, SecurityCode, Signature, Trademark;
  DeviceType Type;
  std::string Version;

  std::string GetAppCompanyId() const override { return AppCompanyId; }
  std::string GetAppDispatchChannel() const override { return AppDispatchChannel; }
  std::string GetAppName() const override { return AppName; }
  AppPlatformType GetAppPlatformType() const override { return AppPlatformType_; }
  AppType GetAppType() const override { return AppType_; }
  std::string GetAppVersion() const override { return AppVersion; }
  std::string GetCode() const override { return Code; }
  std::string GetId() const override { return Id; }
  std::string GetName() const override { return Name; }
  std::string GetOriginIP() const override { return OriginIP; }
  std::string GetPlatform() const override { return Platform; }
  PlatformType GetPlatformType() const override { return PlatformType_; }
  std::string GetPlatformVersion() const override { return PlatformVersion; }
  std::string GetSecurityCode() const override { return SecurityCode; }
  std::string GetSignature() const override { return Signature; }
  std::string GetTrademark() const override { return Trademark; }
  DeviceType GetType() const override { return Type; }
  std::string GetVersion() const override { return Version; }
};

extern const base::Error ErrNotStructPointer;         // "data is not struct pointer type"
extern const base::Error ErrUnaddressable;            // "unsupport unaddressable data"
extern const base::Error ErrHandlerValueNotString;    // "handler value is not string type"
extern const base::Error ErrMixHandlerNotFound;       // "mix/demix handler not found"
extern const base::Error ErrInvalidServerConfig;      // "invalid server config"
extern const base::Error ErrExIdChangeHelperMissing;  // "ex id change helper missing"
extern const base::Error ErrCompanyIdMissing;         // "companyId missing"
extern const base::Error ErrFormatHelperMissing;      // "format helper missing"
extern const base::Error ErrConflictingExIdValue;     // "conflicting value to set when using exIdChanger"
extern const base::Error
    ErrExIdReturnUnaddressable;                     // "return value is unaddressable when using exIdChanger"
extern const base::Error ErrUnsupportExIdDataType;  // "unsupport exId data type"
extern const base::Error ErrExIdNotExist;           // "exId is not exist"
extern const base::Error ErrExIdHandlerNotFound;    // "exId handler not found"
extern const base::Error ErrUnsupportCustomExIdType;  // "unsupport custom exid type"
extern const base::Error ErrOpenKitNotInit;           // "must init openkit when use exId"

}  // namespace qvo::internal::schemas
