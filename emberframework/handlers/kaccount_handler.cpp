#include "emberframework/handlers/kaccount_handler.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkCookie>
#include <atomic>
#include <memory>

#include "emberframework/core/kaccount_sdk_proxy.h"
#include "emberframework/core/kelectron_application.h"
#include "emberframework/handlers/kaccount_handler_internal.h"
#include "emberframework/handlers/khelper.h"
#include "tallylite/include/iaccount.h"
#include "tallylite/include/iauthorization_service.h"
#include "tallylite/include/icookie_factory.h"
#include "tallylite/include/ilogin_service.h"

namespace emberframeworkspace {

using KMethodUtils::notifyFail;
using KMethodUtils::notifySuccess;

namespace internal {

KAccountSdkProxy* getAccountSdk() {
  KElectronApplication* app = KElectronApplication::getInstance();
  return app ? app->getAccountSdk() : nullptr;
}

tallylite::ILoginService* getLoginService() {
  KAccountSdkProxy* accountSdk = getAccountSdk();
  return accountSdk ? accountSdk->getLoginService() : nullptr;
}

void runLoginOperation(LoginOperation operation, const QVariantMap& params, const CallBackFunc& callback,
                       const QString& missingText) {
  tallylite::ILoginService* service = getLoginService();
  if (service == nullptr) {
    (void)notifyFail(callback, missingText);
    return;
  }
  // A controller the manager refuses to start answers nothing (or, when its own start fails, once
  // before the refusal): the caller is answered exactly once either way.
  const auto answered = std::make_shared<std::atomic_bool>(false);
  const CallBackFunc once = [answered, callback](const QVariantMap& result) {
    if (!answered->exchange(true) && callback) callback(result);
  };
  if (!(service->*operation)(params, once) && !answered->exchange(true)) {
    KHelper::writeLog(KHelper::LogLevel::Warning, "runLoginOperation", QStringLiteral("controller start refused"));
    (void)notifyFail(callback, QStringLiteral("controller start fail"));
  }
}

QVariantMap userInfoRequestParams() {
  KElectronApplication* app = KElectronApplication::getInstance();
  if (app == nullptr) return {};
  return {{QStringLiteral("source"), QCoreApplication::applicationName()},
          {QStringLiteral("international"),
           app->getParamsValue(QStringLiteral("app"), QStringLiteral("international")).toBool()}};
}

}  // namespace internal

namespace {

const QString kSercice = QStringLiteral("sercice is nullptr");
const QString kService = QStringLiteral("service is nullptr");

tallylite::IAuthorizationService* authorizationService() {
  KAccountSdkProxy* accountSdk = internal::getAccountSdk();
  return accountSdk ? accountSdk->getAuthorizationService() : nullptr;
}

// The key and signature methods answer their value at data.data.
bool notifyWrapped(const CallBackFunc& callback, const QVariant& value) {
  return notifySuccess(callback, {{QStringLiteral("result"), QStringLiteral("ok")}, {QStringLiteral("data"), value}});
}

QVariantMap withLoginType(const QVariantMap& params, const QString& loginType) {
  QVariantMap copy = params;
  copy.insert(QStringLiteral("loginType"), loginType);
  return copy;
}

QVariantMap accountListEntry(const tallylite::AccountListItem& item) {
  return {
      {QStringLiteral("is_company_account"), item.is_company_account},
      {QStringLiteral("is_current"), item.is_current},
      {QStringLiteral("is_login"), item.is_login},
      {QStringLiteral("need_tfa"), item.need_tfa},
      {QStringLiteral("login_account_limit"), item.login_account_limit},
      {QStringLiteral("userid"), item.userid},
      {QStringLiteral("nickname"), item.nickname},
      {QStringLiteral("avatar_url"), item.avatar_url},
      {QStringLiteral("company_id"), item.company_id},
      {QStringLiteral("company_name"), item.company_name},
      {QStringLiteral("company_logo"), item.company_logo},
      {QStringLiteral("company_custom_domain"), item.company_custom_domain},
      {QStringLiteral("status"), item.status},
      {QStringLiteral("session_status"), item.session_status},
      {QStringLiteral("reason"), item.reason},
      {QStringLiteral("loginmode"), item.loginmode},
      {QStringLiteral("logout_reason"), item.logout_reason},
      {QStringLiteral("link_text"), item.link_text},
      {QStringLiteral("link_url"), item.link_url},
  };
}

}  // namespace

QString toWebviewCookieDomain(const QString& domain) {
  return domain.startsWith(QLatin1Char('.')) ? domain : QLatin1Char('.') + domain;
}

KAccountHandler::KAccountHandler(QObject* parent) : KMessageHandlerBase(parent) {}

bool KAccountHandler::checkIfSupportThreadSafe(const QString& method) const {
  static const QStringList s_threadSafe{
      QStringLiteral("queryWebviewCookies"),
      QStringLiteral("getJwkPublicKeyStr"),
      QStringLiteral("signPopToken"),
      QStringLiteral("signLoginData"),
      QStringLiteral("generatePKCEParam"),
      QStringLiteral("getAccountListInfo"),
      QStringLiteral("getElectronAppList"),
  };
  return s_threadSafe.contains(method);
}

void KAccountHandler::loginCallback(const QVariantMap& params, const CallBackFunc& callback) {
  internal::runLoginOperation(&tallylite::ILoginService::loginCallback, params, callback, kSercice);
}

void KAccountHandler::logout(const QVariantMap& params, const CallBackFunc& callback) {
  internal::runLoginOperation(&tallylite::ILoginService::logout, params, callback, kSercice);
}

void KAccountHandler::switchAccount(const QVariantMap& params, const CallBackFunc& callback) {
  internal::runLoginOperation(&tallylite::ILoginService::switchAccount, params, callback, kSercice);
}

void KAccountHandler::upgradeAccount(const QVariantMap& params, const CallBackFunc& callback) {
  internal::runLoginOperation(&tallylite::ILoginService::upgradeAccount, params, callback, kSercice);
}

void KAccountHandler::downgradeAccount(const QVariantMap& params, const CallBackFunc& callback) {
  internal::runLoginOperation(&tallylite::ILoginService::downgradeAccount, params, callback, kSercice);
}

void KAccountHandler::updateAccountInfo(const QVariantMap& params, const CallBackFunc& callback) {
  internal::runLoginOperation(&tallylite::ILoginService::updateAccountInfo, params, callback, kSercice);
}

void KAccountHandler::getUrlWithAuthorizeCode(const QVariantMap& params, const CallBackFunc& callback) {
  internal::runLoginOperation(&tallylite::ILoginService::getUrlWithAuthorizeCode, params, callback, kService);
}

void KAccountHandler::loginWithSsid(const QVariantMap& params, const CallBackFunc& callback) {
  internal::runLoginOperation(&tallylite::ILoginService::loginCallback, withLoginType(params, QStringLiteral("ssid")),
                              callback, kService);
}

void KAccountHandler::loginWithRandcode(const QVariantMap& params, const CallBackFunc& callback) {
  internal::runLoginOperation(&tallylite::ILoginService::loginCallback,
                              withLoginType(params, QStringLiteral("randcode")), callback, kService);
}

void KAccountHandler::getJwkPublicKeyStr(const QVariantMap&, const CallBackFunc& callback) {
  tallylite::IAuthorizationService* service = authorizationService();
  if (service == nullptr) {
    (void)notifyFail(callback, kService);
    return;
  }
  (void)notifyWrapped(callback, service->getPublicKey());
}

void KAccountHandler::signPopToken(const QVariantMap& params, const CallBackFunc& callback) {
  tallylite::IAuthorizationService* service = authorizationService();
  if (service == nullptr) {
    (void)notifyFail(callback, kService);
    return;
  }
  QByteArray token;
  if (!service->signPopToken(params.value(QStringLiteral("method")).toString(),
                             params.value(QStringLiteral("uri")).toString(),
                             params.value(QStringLiteral("cv")).toString(), token)) {
    (void)notifyFail(callback, QStringLiteral("sign failed"));
    return;
  }
  (void)notifyWrapped(callback, token);
}

void KAccountHandler::signLoginData(const QVariantMap& params, const CallBackFunc& callback) {
  tallylite::IAuthorizationService* service = authorizationService();
  if (service == nullptr) {
    (void)notifyFail(callback, kService);
    return;
  }
  QByteArray signature;
  if (!service->signMessage(params.value(QStringLiteral("signData")).toString().toUtf8(), signature)) {
    (void)notifyFail(callback, QStringLiteral("sign failed"));
    return;
  }
  (void)notifyWrapped(callback, signature);
}

void KAccountHandler::generatePKCEParam(const QVariantMap&, const CallBackFunc& callback) {
  tallylite::IAuthorizationService* service = authorizationService();
  if (service == nullptr) {
    (void)notifyFail(callback, kService);
    return;
  }
  QString verifier, challenge;
  if (!service->generatePKCEParam(verifier, challenge)) {
    (void)notifyFail(callback, QStringLiteral("generatePKCEParam failed"));
    return;
  }
  (void)notifyWrapped(callback,
                      QVariantMap{{QStringLiteral("code_verifier"), verifier}, {QStringLiteral("code_challenge"), challenge}});
}

void KAccountHandler::queryWebviewCookies(const QVariantMap& params, const CallBackFunc& callback) {
  KAccountSdkProxy* accountSdk = internal::getAccountSdk();
  tallylite::ICookieFactory* factory = accountSdk ? accountSdk->getCookieFactory() : nullptr;
  if (factory == nullptr) {
    (void)notifyFail(callback, QStringLiteral("factory is nullptr"));
    return;
  }
  const QString urlText = params.value(QStringLiteral("url")).toString();
  QStringList cookieList;
  for (const QNetworkCookie& cookie : factory->queryWebviewCookies(QUrl(urlText, QUrl::TolerantMode))) {
    const QVariantMap entry{
        {QStringLiteral("name"), QString::fromUtf8(cookie.name())},
        {QStringLiteral("value"), QString::fromUtf8(cookie.value())},
        {QStringLiteral("httpOnly"), cookie.isHttpOnly()},
        {QStringLiteral("secure"), cookie.isSecure()},
        {QStringLiteral("path"), cookie.path()},
        {QStringLiteral("domain"), toWebviewCookieDomain(cookie.domain())},
        {QStringLiteral("url"), urlText},
        {QStringLiteral("sameSite"), QStringLiteral("no_restriction")},
    };
    cookieList.append(QString::fromUtf8(KMethodUtils::toJsonText(entry)));
  }
  (void)notifySuccess(callback, {{QStringLiteral("cookieList"), cookieList}});
}

void KAccountHandler::getElectronAppList(const QVariantMap&, const CallBackFunc& callback) {
  (void)notifySuccess(callback, {{QStringLiteral("appList"), KHelper::getElectronAppList()}});
}

void KAccountHandler::getAccountListInfo(const QVariantMap&, const CallBackFunc& callback) {
  KAccountSdkProxy* accountSdk = internal::getAccountSdk();
  tallylite::IAccount* account = accountSdk ? accountSdk->getAccount() : nullptr;
  if (account == nullptr) {
    (void)notifyFail(callback, QStringLiteral("account is nullptr"));
    return;
  }
  const QList<tallylite::AccountListItem> items = account->getAccountListInfo();
  QStringList texts;
  if (items.isEmpty()) {
    const tallylite::AuthInfo auth = account->getAuthInfo();
    texts.append(QString::fromUtf8(KMethodUtils::toJsonText({{QStringLiteral("userid"), auth.userId},
                                                             {QStringLiteral("coa_Id"), auth.coaId},
                                                             {QStringLiteral("company_id"), auth.companyId}})));
  } else {
    const QString currentUserId = account->getUserId();
    for (const tallylite::AccountListItem& item : items) {
      QVariantMap entry = accountListEntry(item);
      if (item.userid == currentUserId) {
        entry.insert(QStringLiteral("keep_online"), account->isAutoLogin());
        entry.insert(QStringLiteral("reg_time"), account->getUserInfo().regtime);
        entry.insert(QStringLiteral("coa_Id"), account->getAuthInfo().coaId);
      }
      texts.append(QString::fromUtf8(KMethodUtils::toJsonText(entry)));
    }
  }
  (void)notifySuccess(callback, {{QStringLiteral("accountListInfo"), texts}});
}

}  // namespace emberframeworkspace
