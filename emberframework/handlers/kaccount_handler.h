// The account module ("account.<method>"): each method turns one call into an operation of the
// account library, reached through the framework application's account proxy, and answers through
// its callback. The sign-in operations answer later with the account controller's result map as
// it is; the key, signature and cookie methods answer at once with an envelope. quickLogin signs
// in with an authorization code that another application of the suite grants; getOfficeUserInfo
// and getMultiAppUserInfo ask the other applications who is signed in there.
#pragma once

#include "emberframework/core/kmessage_handler_base.h"

namespace emberframeworkspace {

class KAccountHandler : public KMessageHandlerBase {
  Q_OBJECT

 public:
  explicit KAccountHandler(QObject* parent);

  bool checkIfSupportThreadSafe(const QString& method) const override;

  Q_INVOKABLE void loginCallback(const QVariantMap& params, const CallBackFunc& callback);
  Q_INVOKABLE void queryWebviewCookies(const QVariantMap& params, const CallBackFunc& callback);
  Q_INVOKABLE void quickLogin(const QVariantMap& params, const CallBackFunc& callback);
  Q_INVOKABLE void getJwkPublicKeyStr(const QVariantMap& params, const CallBackFunc& callback);
  Q_INVOKABLE void signPopToken(const QVariantMap& params, const CallBackFunc& callback);
  Q_INVOKABLE void signLoginData(const QVariantMap& params, const CallBackFunc& callback);
  Q_INVOKABLE void generatePKCEParam(const QVariantMap& params, const CallBackFunc& callback);
  Q_INVOKABLE void logout(const QVariantMap& params, const CallBackFunc& callback);
  Q_INVOKABLE void getAccountListInfo(const QVariantMap& params, const CallBackFunc& callback);
  Q_INVOKABLE void getOfficeUserInfo(const QVariantMap& params, const CallBackFunc& callback);
  Q_INVOKABLE void switchAccount(const QVariantMap& params, const CallBackFunc& callback);
  Q_INVOKABLE void upgradeAccount(const QVariantMap& params, const CallBackFunc& callback);
  Q_INVOKABLE void downgradeAccount(const QVariantMap& params, const CallBackFunc& callback);
  Q_INVOKABLE void updateAccountInfo(const QVariantMap& params, const CallBackFunc& callback);
  Q_INVOKABLE void getUrlWithAuthorizeCode(const QVariantMap& params, const CallBackFunc& callback);
  Q_INVOKABLE void loginWithSsid(const QVariantMap& params, const CallBackFunc& callback);
  Q_INVOKABLE void loginWithRandcode(const QVariantMap& params, const CallBackFunc& callback);
  Q_INVOKABLE void getElectronAppList(const QVariantMap& params, const CallBackFunc& callback);
  Q_INVOKABLE void getMultiAppUserInfo(const QVariantMap& params, const CallBackFunc& callback);
};

// The web-view form of a cookie's domain: with one leading dot.
QString toWebviewCookieDomain(const QString& domain);

}  // namespace emberframeworkspace
