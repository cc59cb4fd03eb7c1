// ICookieFactory gives the signed-in account's cookies for a URL: those the library puts on its own
// requests, and those a host installs into its web views. The event object's cookieUpdated tells
// when they may have changed.
// Shared across library boundaries as it stands: the order of the virtual operations is the ABI.
#pragma once

#include <QtCore/QList>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkCookie>

namespace tallylite {

class ICookieFactory {
 public:
  virtual QList<QNetworkCookie> queryCookies(const QUrl& url) const = 0;
  virtual QList<QNetworkCookie> queryWebviewCookies(const QUrl& url) const = 0;

 protected:
  ~ICookieFactory() = default;
};

}  // namespace tallylite
