// IAccessbaseService is the account library's access to the device library (libgatelite.so, which
// the library loads from the host's "prebuildsPath"). Safe to call from any thread.
// Shared across library boundaries as it stands: the order of the virtual operations is the ABI.
#pragma once

#include <QtCore/QString>

namespace tallylite {

class IAccessbaseService {
 public:
  // The device facts as the device library's JSON text; empty when it is not loaded or answers
  // nothing.
  virtual QString getDeviceInfo() const = 0;
  // The device library's word for the network state; empty as above.
  virtual QString getDeviceNetworkStatus() const = 0;
  // The signed device values for request (the device library's header request JSON) as its result
  // JSON {"data","errorCode","errorMsg"}; empty for an empty request or as above.
  virtual QString getDeviceHeader(const QString& request) const = 0;

 protected:
  ~IAccessbaseService() = default;
};

}  // namespace tallylite
