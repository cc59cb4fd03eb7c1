#include "tallylite/src/network/knetworkrequestbuilder.h"

#include <QtCore/QUuid>
#include <QtCore/QVariantList>

#include "tallylite/include/iauthorization_service.h"
#include "tallylite/include/idomain_mgr.h"
#include "tallylite/src/context/account_context.h"
#include "tallylite/src/helper/log.h"
#include "tallylite/src/helper/utility.h"
#include "tallylite/src/network/compact_json.h"
#include "tallylite/src/network/domain/domain_mgr.h"
#include "tallylite/src/tallylite/account_kernel.h"

namespace tallylite {

namespace {

IAuthorizationService* getAuthorizationService() {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  return kernel ? kernel->getAuthorizationService() : nullptr;
}

QByteArray signMessage(const QByteArray& message) {
  IAuthorizationService* service = getAuthorizationService();
  QByteArray signature;
  if (service == nullptr || !service->signMessage(message, signature)) return {};
  return signature;
}

QByteArray publicKey() {
  IAuthorizationService* service = getAuthorizationService();
  return service ? service->getPublicKey() : QByteArray();
}

// addCookiePiece adds "name=value;" unless value would break the header.
void addCookiePiece(KNetworkRequest* request, const QByteArray& name, const QByteArray& value) {
  if (!network::isSafeCookieValue(value)) {
    KLOG_WARNING(QStringLiteral("cookie %1 left out: its value holds \";\" or a control character")
                     .arg(QString::fromUtf8(name)));
    return;
  }
  (void)network::appendCookies(request, name + '=' + value + ';');
}

void attachAuthCookiesAndHeadersToRequest(const KNetworkRequestPtr& request) {
  IAuthorizationService* service = request ? getAuthorizationService() : nullptr;
  if (service != nullptr)
    (void)service->attachAuthCookiesAndHeadersToRequest(request.data(), request->getOperationName(), request->url());
}

KNetworkRequestPtr buildRequest(const QString& methodName) {
  auto request = KNetworkRequestPtr::create(methodName);
  request->setRawHeader("Date", internal::httpDate(QDateTime::currentDateTimeUtc()));
  const QString veloua = KAccountContext::getInstance().getVeloua();
  if (!veloua.isEmpty()) addCookiePiece(request.data(), "veloua", veloua.toUtf8());
  const QByteArray token = QUuid::createUuid().toString(QUuid::Id128).toLatin1();
  request->setRawHeader("X-CSRFToken", token);
  (void)network::appendCookies(request.data(), "csrf=" + token + ';');
  return request;
}

void setUrl(const KNetworkRequestPtr& request, const QString& text) { request->setUrl(QUrl(text, QUrl::TolerantMode)); }

QString encoded(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

// A user id as the exact number of its decimal text; 0 for anything else.
qint64 userIdNumber(const QString& userId) { return userId.toLongLong(nullptr, 10); }

// A POST with a body map and the account's authentication: most of the builders.
KNetworkRequestPtr buildPost(const QString& methodName, const char* path, const QVariantMap& body) {
  KNetworkRequestPtr request = buildRequest(methodName);
  setUrl(request, QStringLiteral("%1%2").arg(internal::accountDomain(), QString::fromLatin1(path)));
  request->setOperation(QNetworkAccessManager::PostOperation);
  if (!body.isEmpty()) request->setBodyData(body);
  attachAuthCookiesAndHeadersToRequest(request);
  return request;
}

KNetworkRequestPtr buildGet(const QString& methodName, const QString& pathAndQuery) {
  KNetworkRequestPtr request = buildRequest(methodName);
  setUrl(request, internal::accountDomain() + pathAndQuery);
  request->setOperation(QNetworkAccessManager::GetOperation);
  attachAuthCookiesAndHeadersToRequest(request);
  return request;
}

}  // namespace

QByteArray internal::httpDate(const QDateTime& utc) {
  static const char* const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const QDateTime t = utc.toUTC();
  const QDate date = t.date();
  const QTime time = t.time();
  return QStringLiteral("%1, %2 %3 %4 %5:%6:%7 GMT")
      .arg(QLatin1String(days[date.dayOfWeek() - 1]))
      .arg(date.day(), 2, 10, QLatin1Char('0'))
      .arg(QLatin1String(months[date.month() - 1]))
      .arg(date.year(), 4, 10, QLatin1Char('0'))
      .arg(time.hour(), 2, 10, QLatin1Char('0'))
      .arg(time.minute(), 2, 10, QLatin1Char('0'))
      .arg(time.second(), 2, 10, QLatin1Char('0'))
      .toLatin1();
}

QString internal::accountDomain() {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  IDomainMgr* domains = kernel ? kernel->getDomainMgr() : nullptr;
  return domains ? domains->getAccountDomain() : KDomainMgr::defaultAccountDomain();
}

const QStringList& KNetworkRequestBuilder::deviceValueNames() {
  static const QStringList names{
      QStringLiteral("x-qvo-app-name"),         QStringLiteral("x-qvo-app-version"),
      QStringLiteral("x-qvo-device-id"),        QStringLiteral("x-qvo-device-code"),
      QStringLiteral("x-qvo-device-report-code"), QStringLiteral("x-qvo-device-trademark"),
      QStringLiteral("x-qvo-device-version"),   QStringLiteral("x-qvo-platform-type"),
      QStringLiteral("x-qvo-platform-version"), QStringLiteral("x-qvo-device-security-code"),
      QStringLiteral("x-qvo-device-signature"), QStringLiteral("x-qvo-app-company-id"),
      QStringLiteral("x-qvo-device-name")};
  return names;
}

void KNetworkRequestBuilder::attachDeviceHeadersToRequest(const KNetworkRequestPtr& request,
                                                          const QVariantMap& deviceValues) {
  if (!request) return;
  QByteArray text;
  for (const QString& name : deviceValueNames()) {
    const QByteArray value = deviceValues.value(name).toString().toUtf8();
    if (value.isEmpty()) continue;
    if (!network::isSafeCookieValue(value)) {
      KLOG_WARNING(QStringLiteral("device value %1 left out: it holds \";\" or a control character").arg(name));
      continue;
    }
    text += name.toUtf8() + '=' + value + ';';
  }
  (void)network::appendCookies(request.data(), text);
}

KNetworkRequestPtr KNetworkRequestBuilder::buildGrantTokenRequest(const QString& code, const QString& codeVerifier,
                                                                  const QVariantMap& deviceValues) {
  KNetworkRequestPtr request =
      buildPost(QStringLiteral("GrantToken"), "/passport/secure/api/grant_token",
                {{QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                 {QStringLiteral("code"), code},
                 {QStringLiteral("code_verifier"), codeVerifier},
                 {QStringLiteral("public_key"), publicKey()},
                 {QStringLiteral("code_sign"), signMessage(code.toUtf8())}});
  attachDeviceHeadersToRequest(request, deviceValues);
  return request;
}

KNetworkRequestPtr KNetworkRequestBuilder::buildGrantAuthorizeCodeRequest(const QString& mode,
                                                                          const QString& codeChallenge,
                                                                          const QString& persistent) {
  QVariantMap body{{QStringLiteral("mode"), mode}, {QStringLiteral("code_challenge"), codeChallenge}};
  if (!persistent.isEmpty()) body.insert(QStringLiteral("persistent"), persistent);
  return buildPost(QStringLiteral("GrantAuthorizeCode"), "/passport/secure/api/grant_authorize_code", body);
}

KNetworkRequestPtr KNetworkRequestBuilder::buildLogoutRequest() {
  return buildPost(QStringLiteral("Logout"), "/passport/secure/api/logout",
                   {{QStringLiteral("mode"), QStringLiteral("none")}});
}

KNetworkRequestPtr KNetworkRequestBuilder::buildGetUserInfoRequest() {
  return buildPost(QStringLiteral("GetUserInfo"), "/p/auth/check", {});
}

KNetworkRequestPtr KNetworkRequestBuilder::buildCompanyInfoRequest() {
  return buildGet(QStringLiteral("GetCompanyInfo"), QStringLiteral("/api/v3/mine/corp"));
}

KNetworkRequestPtr KNetworkRequestBuilder::buildRefreshTokenRequest() {
  return buildPost(QStringLiteral("RefreshToken"), "/passport/secure/api/grant_token",
                   {{QStringLiteral("grant_type"), QStringLiteral("refresh_token")}});
}

KNetworkRequestPtr KNetworkRequestBuilder::buildAccountListInfoRequest() {
  return buildGet(QStringLiteral("GetAccountList"), QStringLiteral("/passport/api/switch_users"));
}

KNetworkRequestPtr KNetworkRequestBuilder::buildSwitchAccountRequest(const QString& userId) {
  return buildPost(QStringLiteral("SwitchAccount"), "/passport/secure/api/switch_user",
                   {{QStringLiteral("mode"), QStringLiteral("hangup")},
                    {QStringLiteral("dst_user"), userIdNumber(userId)}});
}

KNetworkRequestPtr KNetworkRequestBuilder::buildRemoveAccountRequest(const QString& userId) {
  return buildPost(QStringLiteral("Logout"), "/passport/secure/api/logout",
                   {{QStringLiteral("mode"), QStringLiteral("others")},
                    {QStringLiteral("user_id"), userIdNumber(userId)}});
}

KNetworkRequestPtr KNetworkRequestBuilder::buildRemoveAllAccountRequest() {
  return buildPost(QStringLiteral("Logout"), "/passport/secure/api/logout",
                   {{QStringLiteral("mode"), QStringLiteral("all")}});
}

KNetworkRequestPtr KNetworkRequestBuilder::buildGetUpgradeAuthInfoRequest(const QString& challenge,
                                                                          const QByteArray& publicKeyText,
                                                                          const QByteArray& signature) {
  KNetworkRequestPtr request = buildRequest(QStringLiteral("UpgradeAuthInfo"));
  setUrl(request, QStringLiteral("%1%2").arg(internal::accountDomain(), QStringLiteral("/passport/secure/api/upgrade")));
  request->setOperation(QNetworkAccessManager::PostOperation);
  request->setBodyData(QVariantMap{{QStringLiteral("challenge"), challenge},
                                   {QStringLiteral("public_key"), publicKeyText},
                                   {QStringLiteral("sign"), signature}});
  if (IAuthorizationService* service = getAuthorizationService())
    (void)service->attachAuthHeadersToRequest(request.data(), request->getOperationName(), request->url());
  const QString version = KAccountContext::getInstance().getAppVersion();
  if (!version.isEmpty()) addCookiePiece(request.data(), "appv", version.toUtf8());
  return request;
}

KNetworkRequestPtr KNetworkRequestBuilder::buildDowngradeAuthInfoRequest(bool keepOnline, const QString& sessionIds) {
  return buildGet(QStringLiteral("DowngradeAuthInfo"),
                  QStringLiteral("%1?use_downgrade=true&keeponline=%2&velosids=%3")
                      .arg(QStringLiteral("/p/session/correlate"),
                           keepOnline ? QStringLiteral("true") : QStringLiteral("false"), encoded(sessionIds)));
}

KNetworkRequestPtr KNetworkRequestBuilder::buildExchangeLoginInfo(const QString& code) {
  return buildGet(QStringLiteral("ExchangeLoginInfo"),
                  QStringLiteral("%1/%2").arg(QStringLiteral("/api/v3/session/app_exchange"), encoded(code)));
}

KNetworkRequestPtr KNetworkRequestBuilder::buildSecureLoginRequest(const QStringList& userIds,
                                                                   const QString& sessionId,
                                                                   const QVariantMap& deviceValues) {
  const QByteArray signature = signMessage(sessionId.toUtf8());
  if (signature.isEmpty()) return {};
  KNetworkRequestPtr request = buildRequest(QStringLiteral("SecureLogin"));
  setUrl(request, QStringLiteral("%1%2").arg(internal::accountDomain(), QStringLiteral("/passport/secure/api/login")));
  request->setOperation(QNetworkAccessManager::PostOperation);
  QVariantList ids;
  for (const QString& id : userIds) ids.prepend(userIdNumber(id));
  request->setBodyData(network::toCompactJson(QVariantMap{{QStringLiteral("ssid"), sessionId},
                                                          {QStringLiteral("user_ids"), ids},
                                                          {QStringLiteral("public_key"), QString::fromUtf8(publicKey())},
                                                          {QStringLiteral("ssid_sign"), QString::fromUtf8(signature)}}));
  attachAuthCookiesAndHeadersToRequest(request);
  attachDeviceHeadersToRequest(request, deviceValues);
  return request;
}

KNetworkRequestPtr KNetworkRequestBuilder::buildGetTargetUrlAreaHostRequest(const QString& destinationUrl) {
  return buildGet(QStringLiteral("ExchangeLoginInfo"),
                  QStringLiteral("%1?dst_url=%2").arg(QStringLiteral("/api/authorization/get_dst_sso_url"), destinationUrl));
}

}  // namespace tallylite
