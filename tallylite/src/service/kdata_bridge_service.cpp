#include "tallylite/src/service/kdata_bridge_service.h"

#include <QtCore/QPointer>

#include "tallylite/include/iauthorization_service.h"
#include "tallylite/src/context/account_context.h"
#include "tallylite/src/controller/account_controller_manager.h"
#include "tallylite/src/data/account_data.h"
#include "tallylite/src/helper/log.h"
#include "tallylite/src/tallylite/account_kernel.h"

namespace tallylite {

KDataBridgeService::KDataBridgeService(QObject* parent) : QObject(parent) {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  ITaskService* tasks = kernel ? kernel->getTaskService() : nullptr;
  if (tasks == nullptr) return;
  const QString name = QStringLiteral("KDataBridgeService");
  (void)tasks->addTask(QStringLiteral("grantAuthorizeCode"), name, this,
                       [this](ITaskContextPtr context) { return grantAuthorizeCodeTask(context); });
  (void)tasks->addTask(QStringLiteral("getAuthorizedUserInfo"), name, this,
                       [this](ITaskContextPtr context) { return getAuthorizedUserInfoTask(context); });
}

KDataBridgeService::~KDataBridgeService() = default;

bool KDataBridgeService::grantAuthorizeCodeTask(ITaskContextPtr context) {
  const QSharedPointer<ITaskContext> task = context.toStrongRef();
  KAccountKernel* kernel = KAccountKernel::getInstance();
  if (!task || kernel == nullptr) return false;
  IAccount* account = kernel->getAccount();
  if (account == nullptr || !account->isLoggedIn()) return false;
  const QString userId = task->getParams().value(QStringLiteral("userId")).toString();
  if (userId.isEmpty() || userId != account->getUserId()) {
    KLOG_INFO(QStringLiteral("login userId not match! quick login userid:%1, current userid:%2")
                  .arg(userId, account->getUserId()));
    return false;
  }
  IAuthorizationService* service = kernel->getAuthorizationService();
  if (service == nullptr) return false;
  QString verifier, challenge;
  if (!service->generatePKCEParam(verifier, challenge)) return false;
  const bool keepOnline = task->getParams().value(QStringLiteral("keepOnline"), false).toBool();
  const QString persistent = keepOnline ? QStringLiteral("persistent") : QStringLiteral("session");
  const bool sent = service->grantAuthorizeCode(
      QStringLiteral("duplicate"), challenge, persistent, QPointer<QObject>(this),
      [context, verifier](bool success, const QString& code) {
        const QSharedPointer<ITaskContext> alive = context.toStrongRef();
        if (!alive) return;
        alive->addResult(QStringLiteral("bResult"), success);
        alive->addResult(QStringLiteral("authCode"), code);
        alive->addResult(QStringLiteral("codeVerifier"), verifier);
        (void)alive->resume();
      });
  if (!sent) return false;
  return task->suspend();
}

bool KDataBridgeService::getAuthorizedUserInfoTask(ITaskContextPtr context) {
  const QSharedPointer<ITaskContext> task = context.toStrongRef();
  KAccountKernel* kernel = KAccountKernel::getInstance();
  IAccount* account = kernel ? kernel->getAccount() : nullptr;
  if (!task || account == nullptr) return false;
  const KAccountContext& settings = KAccountContext::getInstance();
  if (!account->isLoggedIn()) {
    KLOG_INFO(QStringLiteral("not logined"));
    return false;
  }
  if (!account->isAutoLogin()) {
    KLOG_INFO(QStringLiteral("not auto login"));
    task->addResult(QStringLiteral("productName"), settings.getProductName());
    task->addResult(QStringLiteral("autoLogin"), false);
    return false;
  }
  if (task->getParams().value(QStringLiteral("international"), false).toBool() != settings.isInternational()) {
    KLOG_INFO(QStringLiteral("International version does not match"));
    return false;
  }
  KAccountControllerManager* manager = kernel->controllerManager();
  if (manager == nullptr) return false;
  const CallbackFunction done = [context](const QVariantMap&) {
    const QSharedPointer<ITaskContext> alive = context.toStrongRef();
    KAccountKernel* kernel = KAccountKernel::getInstance();
    IAccount* current = kernel ? kernel->getAccount() : nullptr;
    if (!alive || current == nullptr) return;
    const UserInfo user = current->getUserInfo();
    const CompanyInfo company = current->getCompanyInfo();
    const AccountListItem item = current->getAccountListItem(user.userid);
    alive->addResult(QStringLiteral("bResult"), true);
    alive->addResult(QStringLiteral("autoLogin"), true);
    alive->addResult(QStringLiteral("userId"), user.userid);
    alive->addResult(QStringLiteral("nickName"), user.nickname);
    alive->addResult(QStringLiteral("pic"), user.pic);
    alive->addResult(QStringLiteral("companyId"), user.companyid);
    alive->addResult(QStringLiteral("companyName"), company.name);
    alive->addResult(QStringLiteral("companyLogo"), item.company_logo);
    alive->addResult(QStringLiteral("productName"), KAccountContext::getInstance().getProductName());
    (void)alive->resume();
  };
  // A refresh that does not start would never answer a suspended call: it is answered now.
  if (!manager->start(UpdateAccountInfoControl,
                      {{QString::fromLatin1(k_updateAccountInfoOption),
                        static_cast<int>(UpdateUserInfo | UpdateCompanyInfo | UpdateAccountListInfo)},
                       {QString::fromLatin1(k_callbackTask), QVariant::fromValue(done)}})) {
    KLOG_INFO(QStringLiteral("update account info fail"));
    return false;
  }
  return task->suspend();
}

}  // namespace tallylite
