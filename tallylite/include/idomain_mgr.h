// IDomainMgr keeps the base addresses of the services the account library talks to, by name; the
// account service's is "account". Safe to call from any thread.
// Shared across library boundaries as it stands: the order of the virtual operations is the ABI.
#pragma once

#include <QtCore/QString>

namespace tallylite {

class IDomainMgr {
 public:
  // Stores domain under key (one trailing "/" dropped); false, keeping the old value, for a domain
  // that is neither https nor http of this machine.
  virtual bool setCustomDomain(const QString& key, const QString& domain) = 0;
  // The account service's base address: scheme, host and an optional path, no trailing "/".
  virtual QString getAccountDomain() = 0;

 protected:
  ~IDomainMgr() = default;
};

}  // namespace tallylite
