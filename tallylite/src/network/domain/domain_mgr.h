// KDomainMgr keeps the base addresses ("domains") of the services the library talks to, by name. The
// account service's, "account", starts as the build's default (TALLYLITE_ACCOUNT_ORIGIN) and can be
// set by the host's parameters, {"network": {"domain": {"account": ...}}}. Every request to a domain
// carries the signed-in account's credentials, so only https domains are kept, and http ones of
// this machine (a local service, as tests run); another value is refused, logged, and the old kept.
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
  // False, changing nothing, for a domain isAcceptedDomain refuses.
  bool setCustomDomain(const QString& key, const QString& domain) override;
  // The domain of key; empty when there is none.
  QString getCustomDomain(const QString& key) const;
  QString getAccountDomain() override;

  // The account service's default origin, a setting of the build.
  static QString defaultAccountDomain();
  // Whether domain (one trailing "/" already dropped) may be kept: an https URL with a host, or an
  // http one of a loopback host ("localhost", 127.0.0.0/8, ::1), with an optional path; no user
  // information, query or fragment.
  static bool isAcceptedDomain(const QString& domain);

 private:
  mutable QReadWriteLock m_lock;
  QMap<QString, QString> m_domains;
};

}  // namespace tallylite
