// KUpdateAccountInfoController reads the current account's records again from the account service
// and stores them: the session first (a token refresh whose cookies become the new session), then
// the user, company and account-list records together, as the bit set "updateAccountInfoOption"
// asks. The caller is answered {"result":"ok","msg":""} once the last of them has finished; the
// first failed request with a reply answers with the service's words instead, and one whose result
// shows the account is no longer valid signs that user out, the sign-out answering the caller.
#pragma once

#include <QtCore/QVariantMap>
#include <QtNetwork/QNetworkCookie>

#include "tallylite/src/controller/update_info_callback_controller.h"
#include "tallylite/src/network/knetworkrequest.h"

namespace tallylite {

class KUpdateAccountInfoController : public KUpdateInfoCallbackController {
  Q_OBJECT

 public:
  explicit KUpdateAccountInfoController(QObject* parent);
  ~KUpdateAccountInfoController() override;

  ControllerParamList getParamList() const override;

 protected:
  bool startImp(const ExtParamsType& params) override;

 private:
  bool handlerAuthInfo();
  void startUpdateOtherInfo();
  bool asyncRequestImpl(const KNetworkRequestPtr& request, AccountInfoUpdateOption option);
  void onRequestFinish(AccountInfoUpdateOption option, int error, KNetworkReply* reply);
  void onAuthInfoRequestFinish(const QList<QNetworkCookie>& cookies);
  void onRecordRequestFinish(AccountInfoUpdateOption option, const QVariantMap& body);
  void onRequestError(KNetworkReply* reply);
  void setAccountUpdateStatus(AccountInfoUpdateOption option);
  void failAuthInfo();
  bool handlerLogoutInvalidAccount(const QString& userId, const QString& result);

  bool m_updating = false;
  QString m_userId;
  qint32 m_pending = 0;
};

}  // namespace tallylite
