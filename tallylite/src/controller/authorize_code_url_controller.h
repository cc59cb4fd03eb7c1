// KGetUrlWithAuthorizeCodeController turns a target address ("url") into one that signs the current
// user in there: it asks the account service for the sign-in host of the target's area, then has
// the authorization service obtain a fresh authorize code and build the check-in address on that
// host, which the caller gets as {"result":"ok","url":...}.
//
// KClearCacheController empties the stored session, user, company and account-list records of one
// user ("userId"), at once.
#pragma once

#include "tallylite/src/controller/callback_base_controller.h"

namespace tallylite {

class KGetUrlWithAuthorizeCodeController : public KCallBackBaseController {
  Q_OBJECT

 public:
  explicit KGetUrlWithAuthorizeCodeController(QObject* parent);
  ~KGetUrlWithAuthorizeCodeController() override;

  ControllerParamList getParamList() const override;

 protected:
  bool startImp(const ExtParamsType& params) override;

 private:
  bool requestTargetAreaUrlHost();
  void onRequestFinish(int error, KNetworkReply* reply);
  bool getUrlWithAuthorizeCode(const QString& host);

  QString m_targetUrl;
};

class KClearCacheController : public KAccountBaseController {
  Q_OBJECT

 public:
  explicit KClearCacheController(QObject* parent);
  ~KClearCacheController() override;

  ControllerParamList getParamList() const override;
  bool start(const ExtParamsType& params) override;

 private:
  static bool clearAccountCache(const QString& userId);
};

}  // namespace tallylite
