// KDomainMgr keeps the base addresses ("domains") of the services the library talks to, by name. The
// account service's, "account", starts as the build's default (TALLYLITE_ACCOUNT_ORIGIN) and can be
// set by the host's parameters, {"network": {"domain": {"account": ...}}}.
#pragma once

#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QReadWriteLock>
#include <QtCore/QVariantMap>

#include "tallylite/include/idomain_mgr.h"

namespace tallylite {

class KDomainMgr : public QObject, public IDomainMgr {
 public:
  explicit KDomainMgr(QObject* parent);
  ~KDomainMgr() override;

  // Sets every entry of params' "network" "domain" map; false, changing nothing, when "network" is
  // empty or missing.
  bool parseConfig(const QVariantMap& params);
  bool setCustomDomain(const QString& key, const QString& domain) override;
  // The domain of key; empty when there is none.
  QString getCustomDomain(const QString& key) const;
  QString getAccountDomain() override;

  // The account service's default origin, a setting of the build.
  static QString defaultAccountDomain();

 private:
  mutable QReadWriteLock m_lock;
  QMap<QString, QString> m_domains;
};

}  // namespace tallylite
