// KCookieFactory turns the current account's sign-in record into cookies for a URL: those the
// library puts on its own requests to the account service (queryCookies), and those a host installs
// into its web views (queryWebviewCookies). Credentials go only to the account service: its default
// host, the configured account domain's host, or a host under one of its two cookie domains; any
// other host gets none. cookieUpdated announces every change of the current account or its
// sign-in record. Reads the account afresh at each query; the library's thread.
#pragma once

#include <QtCore/QObject>

#include "tallylite/include/icookie_factory.h"

namespace tallylite {

class KCookieFactory : public QObject, public ICookieFactory {
  Q_OBJECT

 public:
  // Relays the kernel's currentAccountChanged and authInfoChanged as cookieUpdated.
  explicit KCookieFactory(QObject* parent);
  ~KCookieFactory() override;

  QList<QNetworkCookie> queryCookies(const QUrl& url) const override;
  QList<QNetworkCookie> queryWebviewCookies(const QUrl& url) const override;
  // Appends the web-view cookies of url to list; false, appending nothing, without a current account.
  bool queryWebviewAuthCookies(const QUrl& url, QList<QNetworkCookie>& list) const;

  // The two cookie domains of the account service, in the order they are tested.
  static QStringList cookieDomains();

 signals:
  void cookieUpdated();
};

}  // namespace tallylite
