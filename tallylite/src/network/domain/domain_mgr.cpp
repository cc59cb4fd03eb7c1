#include "tallylite/src/network/domain/domain_mgr.h"

#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>

#include "tallylite/src/helper/log.h"

#ifndef TALLYLITE_ACCOUNT_ORIGIN
#error "TALLYLITE_ACCOUNT_ORIGIN (the account service's origin) is set by the build"
#endif

namespace tallylite {

KDomainMgr::KDomainMgr(QObject* parent) : QObject(parent) {
  (void)setCustomDomain(QStringLiteral("account"), defaultAccountDomain());
}

KDomainMgr::~KDomainMgr() = default;

QString KDomainMgr::defaultAccountDomain() { return QStringLiteral(TALLYLITE_ACCOUNT_ORIGIN); }

bool KDomainMgr::parseConfig(const QVariantMap& params) {
  const QVariantMap network = params.value(QStringLiteral("network")).toMap();
  if (network.isEmpty()) return false;
  const QVariantMap domains = network.value(QStringLiteral("domain")).toMap();
  for (auto it = domains.constBegin(); it != domains.constEnd(); ++it)
    (void)setCustomDomain(it.key(), it.value().toString());
  return true;
}

bool KDomainMgr::isAcceptedDomain(const QString& domain) {
  const QUrl url(domain, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
    return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("https")) return true;
  if (scheme != QLatin1String("http")) return false;
  const QString host = url.host().toLower();
  return host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
}

bool KDomainMgr::setCustomDomain(const QString& key, const QString& domain) {
  QString value = domain;
  if (value.endsWith(QLatin1Char('/'))) value.chop(1);
  // Requests to a domain carry the account's credentials: never in the clear across the network.
  if (!isAcceptedDomain(value)) {
    KLOG_WARNING(QStringLiteral("refuse domain, key:%1, domain:%2").arg(key, domain));
    return false;
  }
  QWriteLocker locker(&m_lock);
  m_domains.insert(key, value);
  KLOG_INFO(QStringLiteral("update domain, key:%1, domain:%2").arg(key, domain));
  return true;
}

QString KDomainMgr::getCustomDomain(const QString& key) const {
  QReadLocker locker(&m_lock);
  return m_domains.value(key);
}

QString KDomainMgr::getAccountDomain() { return getCustomDomain(QStringLiteral("account")); }

}  // namespace tallylite
