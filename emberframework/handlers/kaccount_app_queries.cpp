// The account methods that ask the other applications of the suite through the task market:
// quickLogin (a granted authorization code), getOfficeUserInfo and getMultiAppUserInfo.
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QVector>

#include "emberframework/core/kaccount_sdk_proxy.h"
#include "emberframework/handlers/kaccount_handler.h"
#include "emberframework/handlers/kaccount_handler_internal.h"
#include "emberframework/handlers/kget_data_wrapper.h"
#include "emberframework/handlers/khelper.h"
#include "tallylite/include/iaccount.h"
#include "tallylite/include/ilogin_service.h"

namespace emberframeworkspace {

using KMethodUtils::notifyFail;
using KMethodUtils::notifySuccess;
using tallylite::CallbackTask;
using tallylite::CallbackTaskResult;

namespace {

const QString kOfficeGrantGroup = QStringLiteral("grantAuthorizeCodeOffice");
const QString kElectronGrantGroup = QStringLiteral("grantAuthorizeCode");
const QString kOfficeUserInfoGroup = QStringLiteral("getAuthorizedUserInfoOffice");
const QString kElectronUserInfoGroup = QStringLiteral("getAuthorizedUserInfo");

void logQueryInfo(const char* function, const QString& message) {
  KHelper::writeLog(KHelper::LogLevel::Info, function, message);
}

// The grant callback of quickLogin: signs in with a granted code and answers the front end once.
CallbackTask makeGrantCallback(QPointer<KAccountHandler> handler, const CallBackFunc& callback,
                               const QVariantMap& extParam, bool useVeloAppInfo) {
  return [handler, callback, extParam, useVeloAppInfo](CallbackTaskResult result, const QVariantMap& map) {
    switch (result) {
      case tallylite::TaskFinished: break;
      case tallylite::TaskNone: (void)notifyFail(callback, QStringLiteral("target app timeout")); return true;
      case tallylite::TaskError: (void)notifyFail(callback, QStringLiteral("grant authorize failed")); return true;
      // A grant cancelled in the granting process ends the submission: it is a refusal.
      case tallylite::TaskCanceled: (void)notifyFail(callback, QStringLiteral("grantAuthorizeCode failed")); return true;
      default: return false;
    }
    const QVariantMap grant = map.value(QStringLiteral("taskResult")).toMap();
    if (!grant.value(QStringLiteral("bResult")).toBool()) {
      (void)notifyFail(callback, QStringLiteral("grantAuthorizeCode failed"));
      return true;
    }
    QVariantMap signIn = grant;
    signIn.insert(QStringLiteral("extParam"), extParam);
    const CallBackFunc finish = [callback, grant, useVeloAppInfo](const QVariantMap& answer) {
      QVariantMap copy = answer;
      if (useVeloAppInfo) copy.insert(QStringLiteral("deviceHeaders"), grant.value(QStringLiteral("deviceHeaders")));
      if (callback) callback(copy);
    };
    if (handler.isNull()) {
      (void)notifyFail(finish, QStringLiteral("sercice is nullptr"));
      return true;
    }
    handler->loginCallback(signIn, finish);
    return true;
  };
}

// MultiAppQueryContext collects the answers of getMultiAppUserInfo, one per application, and
// answers once every application has reported, or when the bound has passed: the applications
// that have not reported by then count as "timeout".
class MultiAppQueryContext : public QObject {
 public:
  MultiAppQueryContext(QObject* parent, const QStringList& apps, const CallBackFunc& callback, int boundMs)
      : QObject(parent), m_apps(apps), m_reported(apps.size(), false), m_remaining(apps.size()), m_callback(callback) {
    auto* bound = new QTimer(this);
    bound->setSingleShot(true);
    connect(bound, &QTimer::timeout, this, [this] { expire(); });
    bound->start(boundMs);
  }

  // The report of the application at index; later reports of the same application are dropped.
  void addResult(int index, const QString& status, const QVariantMap& information) {
    QMutexLocker lock(&m_mutex);
    addResultLocked(index, status, information);
  }

 private:
  void expire() {
    QMutexLocker lock(&m_mutex);
    for (int i = 0; i < m_apps.size(); ++i) {
      if (!m_reported[i]) addResultLocked(i, QStringLiteral("timeout"), {});
    }
  }

  void addResultLocked(int index, const QString& status, const QVariantMap& information) {
    if (index < 0 || index >= m_apps.size() || m_reported[index]) return;
    m_reported[index] = true;
    QVariantMap entry{{QStringLiteral("productName"), m_apps[index]}, {QStringLiteral("status"), status}};
    for (auto it = information.constBegin(); it != information.constEnd(); ++it) entry.insert(it.key(), it.value());
    m_results.append(entry);
    --m_remaining;
    logQueryInfo("addResult", QStringLiteral("app=%1, status=%2, remaining=%3").arg(m_apps[index], status).arg(m_remaining));
    if (m_remaining < 1 && m_callback) {
      const CallBackFunc callback = std::move(m_callback);
      m_callback = nullptr;
      (void)notifySuccess(callback, {{QStringLiteral("userInfoList"), m_results}});
      deleteLater();
    }
  }

  QMutex m_mutex;
  const QStringList m_apps;
  QVector<bool> m_reported;
  int m_remaining;
  QVariantList m_results;
  CallBackFunc m_callback;
};

CallbackTask makeAppCallback(QPointer<MultiAppQueryContext> context, int index, const QString& app) {
  return [context, index, app](CallbackTaskResult result, const QVariantMap& map) {
    if (context.isNull()) return false;
    if (result == tallylite::TaskNone || result == tallylite::TaskError || result == tallylite::TaskCanceled) {
      logQueryInfo("operator()", QStringLiteral("app=%1, callbackResult=%2").arg(app).arg(static_cast<int>(result)));
      context->addResult(index, QStringLiteral("timeout"), {});
      return true;
    }
    if (result != tallylite::TaskFinished) {
      logQueryInfo("operator()", QStringLiteral("app=%1, callbackResult=%2").arg(app).arg(static_cast<int>(result)));
      return false;
    }
    const QVariantMap taskResult = map.value(QStringLiteral("taskResult")).toMap();
    if (!taskResult.value(QStringLiteral("bResult")).toBool()) {
      logQueryInfo("operator()", QStringLiteral("app=%1, finished bResult=false, autoLogin=%2, productName=%3")
                                .arg(app)
                                .arg(taskResult.value(QStringLiteral("autoLogin")).toBool() ? 1 : 0)
                                .arg(taskResult.value(QStringLiteral("productName")).toString()));
      context->addResult(index, QStringLiteral("not_logged_in"), {});
      return true;
    }
    QVariantMap information;
    for (const char* key : {"userId", "nickName", "pic", "companyId", "companyName", "companyLogo"}) {
      information.insert(QString::fromLatin1(key), taskResult.value(QString::fromLatin1(key)));
    }
    context->addResult(index, QStringLiteral("logged_in"), information);
    return true;
  };
}

}  // namespace

void KAccountHandler::quickLogin(const QVariantMap& params, const CallBackFunc& callback) {
  KAccountSdkProxy* accountSdk = internal::getAccountSdk();
  tallylite::ITaskScheduler* scheduler = accountSdk ? accountSdk->getTaskScheduler() : nullptr;
  if (scheduler == nullptr) {
    (void)notifyFail(callback, QStringLiteral("scheduler is nullptr"));
    return;
  }
  const QVariantMap extParam = params.value(QStringLiteral("extParam")).toMap();
  const bool useVeloAppInfo = params.value(QStringLiteral("useVeloAppInfo"), false).toBool();
  const QString targetApp = params.value(QStringLiteral("targetApp")).toString();
  const QVariantMap grantParams{
      {QStringLiteral("keepOnline"), params.value(QStringLiteral("keepOnline"), false).toBool()},
      {QStringLiteral("useVeloAppInfo"), useVeloAppInfo},
      {QStringLiteral("userId"), params.value(QStringLiteral("userId")).toString()},
  };
  const CallbackTask grantCallback = makeGrantCallback(QPointer<KAccountHandler>(this), callback, extParam, useVeloAppInfo);
  if (targetApp.isEmpty()) {
    auto* wrapper = new tallylite::KGetDataWrapper(this);
    wrapper->setCallback(grantCallback);
    if (!wrapper->getDataImp(kOfficeGrantGroup, grantParams)) {
      // Nothing was submitted: nothing will reach it.
      wrapper->deleteLater();
      (void)notifyFail(callback, QStringLiteral("sumbit failed"));
    }
    return;
  }
  QString group;
  if (KHelper::getAppOfficeList().contains(targetApp)) {
    group = kOfficeGrantGroup;
  } else if (KHelper::getElectronAppList().contains(targetApp)) {
    group = kElectronGrantGroup;
  } else {
    (void)notifyFail(callback, QStringLiteral("target app not found"));
    return;
  }
  if (!scheduler->submitTo(KHelper::toIpcAppNames(targetApp), group, grantParams, QPointer<QObject>(this),
                           grantCallback)) {
    (void)notifyFail(callback, QStringLiteral("submit failed"));
  }
}

void KAccountHandler::getOfficeUserInfo(const QVariantMap&, const CallBackFunc& callback) {
  KAccountSdkProxy* accountSdk = internal::getAccountSdk();
  if (accountSdk == nullptr || accountSdk->getTaskScheduler() == nullptr) {
    (void)notifyFail(callback, QStringLiteral("scheduler is nullptr"));
    return;
  }
  auto* wrapper = new tallylite::KGetDataWrapper(this);
  wrapper->setCallback([callback](CallbackTaskResult result, const QVariantMap& map) {
    // The wrapper hands on final results and, as the end of a submission, a cancellation.
    if (result < tallylite::TaskFinished && result != tallylite::TaskCanceled) return false;
    QVariantMap taskResult = map.value(QStringLiteral("taskResult")).toMap();
    if (!taskResult.value(QStringLiteral("bResult")).toBool()) {
      const QString reason = taskResult.value(QStringLiteral("reason")).toString();
      return notifyFail(callback, reason.isEmpty() ? QStringLiteral("getUserInfo failed") : reason);
    }
    const QString userId = taskResult.value(QStringLiteral("userId")).toString();
    KAccountSdkProxy* current = internal::getAccountSdk();
    tallylite::IAccount* account = current ? current->getAccount() : nullptr;
    if (account == nullptr) return notifyFail(callback, QStringLiteral("account is nullptr"));
    for (const tallylite::AccountListItem& item : account->getAccountListInfo()) {
      if (item.userid == userId) return notifyFail(callback, QStringLiteral("already logined user"));
    }
    taskResult.insert(QStringLiteral("result"), QStringLiteral("ok"));
    return notifySuccess(callback, taskResult);
  });
  if (!wrapper->getDataImp(kOfficeUserInfoGroup, internal::userInfoRequestParams())) {
    wrapper->deleteLater();
    (void)notifyFail(callback, QStringLiteral("sumbit failed"));
  }
}

void KAccountHandler::getMultiAppUserInfo(const QVariantMap&, const CallBackFunc& callback) {
  KAccountSdkProxy* accountSdk = internal::getAccountSdk();
  if (accountSdk == nullptr) {
    (void)notifyFail(callback, QStringLiteral("accountSdk is nullptr"));
    return;
  }
  const QStringList apps = KHelper::getAllAppList();
  const QStringList officeApps = KHelper::getAppOfficeList();
  constexpr int kIpcTimeout = tallylite::KGetDataWrapper::kIpcTimeout;
  QVariantMap request = internal::userInfoRequestParams();
  request.insert(QStringLiteral("ipcTimeout"), kIpcTimeout);
  logQueryInfo("getMultiAppUserInfo", QStringLiteral("start, appCount=%1, apps=%2, source=%3, international=%4")
                                     .arg(apps.size())
                                     .arg(apps.join(QLatin1Char('|')))
                                     .arg(request.value(QStringLiteral("source")).toString())
                                     .arg(request.value(QStringLiteral("international")).toBool() ? 1 : 0));
  // Every application has a scheduler of its own, so the requests run side by side; each takes at
  // most its task-list request and its task call.
  auto* context = new MultiAppQueryContext(this, apps, callback, 2 * kIpcTimeout);
  const QPointer<MultiAppQueryContext> guarded(context);
  for (int i = 0; i < apps.size(); ++i) {
    if (guarded.isNull()) break;
    const QString& app = apps[i];
    tallylite::ITaskScheduler* scheduler = accountSdk->createTaskScheduler(context);
    const bool office = officeApps.contains(app);
    if (scheduler == nullptr ||
        !scheduler->submitTo(KHelper::toIpcAppNames(app), office ? kOfficeUserInfoGroup : kElectronUserInfoGroup,
                             request, QPointer<QObject>(context), makeAppCallback(guarded, i, app))) {
      context->addResult(i, QStringLiteral("timeout"), {});
    }
  }
}

}  // namespace emberframeworkspace
