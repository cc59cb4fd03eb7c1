#include "tallylite/src/service/kcookiefactory.h"

#include "tallylite/src/context/account_context.h"
#include "tallylite/src/data/account_data.h"
#include "tallylite/src/network/domain/domain_mgr.h"
#include "tallylite/src/tallylite/account_kernel.h"

#ifndef TALLYLITE_COOKIE_DOMAINS
#error "TALLYLITE_COOKIE_DOMAINS (the account service's two cookie domains) is set by the build"
#endif

namespace tallylite {

namespace {

// What one query reads of the account and its service, taken once.
struct CookieInputs {
  AuthInfo auth;
  QString appVersion;
  QString defaultHost;        // of the build's default origin
  QString accountDomainHost;  // of the configured account domain
  QString cookiePath;         // its path, as configured
};

bool readInputs(CookieInputs& in) {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  IAccount* account = kernel ? kernel->getAccount() : nullptr;
  if (account == nullptr) return false;
  in.auth = account->getAuthInfo();
  in.appVersion = KAccountContext::getInstance().getAppVersion();
  in.defaultHost = QUrl(KDomainMgr::defaultAccountDomain()).host().toLower();
  IDomainMgr* domains = kernel->getDomainMgr();
  const QUrl accountDomain(domains ? domains->getAccountDomain() : KDomainMgr::defaultAccountDomain());
  in.accountDomainHost = accountDomain.host().toLower();
  in.cookiePath = accountDomain.path();
  return true;
}

QString mergePath(const QString& base, const QString& path) { return base.isEmpty() ? path : base + path; }

QNetworkCookie generateNetworkCookie(const QString& name, const QString& value, const QString& domain,
                                     const QString& path, bool httpOnly) {
  QNetworkCookie cookie(name.toUtf8(), value.toUtf8());
  cookie.setDomain(domain);
  cookie.setPath(path);
  cookie.setHttpOnly(httpOnly);
  cookie.setSecure(true);
  return cookie;
}

// The cookie domain host lies under, or empty.
QString cookieDomainMatch(const QString& host) {
  for (const QString& domain : KCookieFactory::cookieDomains()) {
    if (host == domain || host.endsWith(QLatin1Char('.') + domain)) return domain;
  }
  return {};
}

struct NamedValue {
  const char* name;
  QString value;
};

// The ten general cookies, in their order.
QList<NamedValue> generalCookies(const AuthInfo& auth) {
  const auto rtk = [&auth](const char* key) { return auth.refreshTokenList.value(QString::fromLatin1(key)).toString(); };
  return {{"kwtid", auth.kwtId},   {"qvo_sid", auth.qvoSid}, {"cid", auth.companyId}, {"rtk_s", rtk("rtk_s")},
          {"uid", auth.userId},    {"cv", auth.challengeValue}, {"_ku", auth._ku},   {"velo_sid", auth.veloSid},
          {"rtk_c", rtk("rtk_c")}, {"coa_id", auth.coaId}};
}

}  // namespace

QStringList KCookieFactory::cookieDomains() {
  return QString::fromLatin1(TALLYLITE_COOKIE_DOMAINS).toLower().split(QLatin1Char(','), Qt::SkipEmptyParts);
}

KCookieFactory::KCookieFactory(QObject* parent) : QObject(parent) {
  if (KAccountKernel* kernel = KAccountKernel::getInstance()) {
    connect(kernel, &KAccountKernel::currentAccountChanged, this, &KCookieFactory::cookieUpdated);
    connect(kernel, &KAccountKernel::authInfoChanged, this, &KCookieFactory::cookieUpdated);
  }
}

KCookieFactory::~KCookieFactory() = default;

QList<QNetworkCookie> KCookieFactory::queryCookies(const QUrl& url) const {
  CookieInputs in;
  if (!readInputs(in)) return {};
  const QString host = url.host(QUrl::FullyDecoded).toLower();
  const QString path = url.path(QUrl::FullyDecoded).toLower();
  const QString cookiePath = in.cookiePath.toLower();
  const bool underCookiePath = path == cookiePath || path.startsWith(cookiePath + QLatin1Char('/'));
  const bool domainMatch = !cookieDomainMatch(host).isEmpty();
  const bool accountHost = host == in.defaultHost || (host == in.accountDomainHost && underCookiePath);
  // Credentials only ever go to the account service.
  if (!accountHost && !domainMatch && host != in.accountDomainHost) return {};
  const bool accountUrl = accountHost || (domainMatch && underCookiePath);

  QList<QNetworkCookie> cookies;
  const auto add = [&](const char* name, const QString& value) {
    if (!value.isEmpty()) cookies.append(generateNetworkCookie(QString::fromLatin1(name), value, host, path, true));
  };
  if (accountUrl) {
    // Compared with the lower-case path, so lower-case too.
    const auto at = [&](const char* p) { return mergePath(cookiePath, QString::fromLatin1(p)); };
    if (path.startsWith(at("/passport"))) {
      add("itk", in.auth.idToken);
      add("appv", in.appVersion);
    }
    if (path == at("/passport/secure/api/grant_token")) add("rtk", in.auth.refreshToken);
    static const char* const rtkPaths[] = {"/passport/secure/api/logout", "/passport/secure/api/switch_user",
                                           "/passport/secure/api/grant_token", "/passport/secure/api/login",
                                           "/passport/api/switch_users"};
    for (const char* p : rtkPaths) {
      if (path == at(p)) {
        add("rtk_p", in.auth.refreshTokenList.value(QStringLiteral("rtk_p")).toString());
        break;
      }
    }
  }
  for (const NamedValue& general : generalCookies(in.auth)) add(general.name, general.value);
  return cookies;
}

QList<QNetworkCookie> KCookieFactory::queryWebviewCookies(const QUrl& url) const {
  QList<QNetworkCookie> list;
  (void)queryWebviewAuthCookies(url, list);
  return list;
}

bool KCookieFactory::queryWebviewAuthCookies(const QUrl& url, QList<QNetworkCookie>& list) const {
  CookieInputs in;
  if (!readInputs(in)) return false;
  const QString host = url.host(QUrl::FullyDecoded).toLower();
  const auto addSignIn = [&] {
    const QString path = mergePath(in.cookiePath, QStringLiteral("/passport"));
    list.append(generateNetworkCookie(QStringLiteral("itk"), in.auth.idToken, host, path, true));
    list.append(generateNetworkCookie(QStringLiteral("appv"), in.appVersion, host, path, true));
  };
  if (host == in.defaultHost || host == in.accountDomainHost) {
    addSignIn();
    return true;
  }
  const QString domain = cookieDomainMatch(host);
  // No web view of another site gets the account's cookies.
  if (domain.isEmpty()) return true;
  addSignIn();
  for (const NamedValue& general : generalCookies(in.auth)) {
    const QString name = QString::fromLatin1(general.name);
    const bool httpOnly = name == QLatin1String("qvo_sid") || name == QLatin1String("rtk_s") ||
                          name == QLatin1String("velo_sid");
    list.append(generateNetworkCookie(name, general.value, domain, QStringLiteral("/"), httpOnly));
  }
  return true;
}

}  // namespace tallylite
