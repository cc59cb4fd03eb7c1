// KAccountContext keeps the parameters the host hands to init and answers every part of the library
// that needs a setting of the hosting application. It is the one place that knows the groups and keys
// of the parameter map:
//
//   "app":     "localStoragePath", "international", "productName", "prebuildsPath",
//              "productIdentification", "version", "appName"
//   "account": "authDebug", "forbidVeloSid", "infoCollect", "autoUpdateAccountInfo", "veloua",
//              "userAgent"
//
// One per process; every query takes the read lock, so it may be asked from any thread.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QReadWriteLock>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace tallylite {

class KAccountContext {
 public:
  static KAccountContext& getInstance();

  // Replaces both groups from params; always true.
  bool init(const QVariantMap& params);

  bool isAuthDebug() const;
  // The session cookie is then left out of a sign-in record built from cookies.
  bool isForbidVelosid() const;
  bool isEnableInfoCollect() const;
  bool isInternational() const;
  bool isAutoUpdateAccountInfo() const;
  // The folder of all account files: localStoragePath, the separator, then "account" (or
  // "account_international"). Read afresh at every call.
  QString getAccountDataStorgePath() const;
  QString getProductName() const;
  QString getVeloua() const;
  QString getPrebuildsPath() const;
  // "productIdentification:version", percent-encoded; fixed at the first call for the process.
  QString getAppVersion() const;
  // account "userAgent", else "appName/version"; fixed at the first call for the process.
  QByteArray getUserAgent() const;

  // How the two fixed values are formed from the parameters as they stand now.
  QString buildAppVersion() const;
  QByteArray buildUserAgent() const;

 private:
  KAccountContext() = default;
  QVariant appValue(const char* key) const;
  QVariant accountValue(const char* key) const;

  mutable QReadWriteLock m_lock;
  QVariantMap m_app;
  QVariantMap m_account;
};

}  // namespace tallylite
