#include "emberframework/handlers/kget_data_wrapper.h"

#include <QtCore/QMutexLocker>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include "emberframework/core/kaccount_sdk_proxy.h"
#include "emberframework/core/kelectron_application.h"
#include "emberframework/handlers/khelper.h"

namespace tallylite {

using emberframeworkspace::KHelper;

KGetDataWrapper::KGetDataWrapper(QObject* parent) : QObject(parent) {}

KGetDataWrapper::~KGetDataWrapper() { m_callback = nullptr; }

void KGetDataWrapper::setCallback(const CallbackTask& callback) {
  QMutexLocker lock(&m_mutex);
  m_callback = callback;
}

void KGetDataWrapper::setBound(int ms) { m_boundMs = ms; }

bool KGetDataWrapper::getDataImp(const QString& groupName, const QVariantMap& params) {
  emberframeworkspace::KElectronApplication* app = emberframeworkspace::KElectronApplication::getInstance();
  emberframeworkspace::KAccountSdkProxy* accountSdk = app ? app->getAccountSdk() : nullptr;
  return getDataImp(accountSdk ? accountSdk->getTaskScheduler() : nullptr, groupName, params);
}

bool KGetDataWrapper::getDataImp(ITaskScheduler* scheduler, const QString& groupName, const QVariantMap& params) {
  {
    QMutexLocker lock(&m_mutex);
    if (scheduler == nullptr || !m_callback) return false;
    m_pendingCount = 0;
  }
  QVariantMap request = params;
  request.insert(QStringLiteral("ipcTimeout"), kIpcTimeout);
  const QPointer<QObject> receiver(this);
  const CallbackTask onResult = [this](CallbackTaskResult result, const QVariantMap& data) {
    // A cancelled request has ended too: without it an office application that cancels would
    // leave the owner unanswered.
    if (result < TaskFinished && result != TaskCanceled) return false;
    (void)notifyCallback(result, data);
    return true;
  };
  int accepted = 0;
  for (const QString& app : KHelper::getAppOfficeList()) {
    // Counted before the submission, so that a result delivered at once finds it.
    {
      QMutexLocker lock(&m_mutex);
      ++m_pendingCount;
    }
    if (scheduler->submitTo(KHelper::toIpcAppNames(app), groupName, request, receiver, onResult)) {
      ++accepted;
    } else {
      QMutexLocker lock(&m_mutex);
      --m_pendingCount;
    }
  }
  if (accepted == 0) return false;
  // The submissions of one group run one after the other; each takes at most its task-list
  // request and its task call.
  m_bound = new QTimer(this);
  m_bound->setSingleShot(true);
  connect(m_bound, &QTimer::timeout, this, [this] { onBoundExpired(); });
  m_bound->start(m_boundMs > 0 ? m_boundMs : 2 * kIpcTimeout * accepted);
  return true;
}

bool KGetDataWrapper::notifyCallback(CallbackTaskResult result, const QVariantMap& data) {
  QMutexLocker lock(&m_mutex);
  if (!m_callback) return false;
  if (result >= TaskFinished || result == TaskCanceled) {
    --m_pendingCount;
    if (result == TaskFinished) return reportLocked(result, data);
  }
  if (m_pendingCount > 0) return false;
  return reportLocked(result, data);
}

void KGetDataWrapper::onBoundExpired() {
  QMutexLocker lock(&m_mutex);
  if (m_callback) (void)reportLocked(TaskNone, {});
}

bool KGetDataWrapper::reportLocked(CallbackTaskResult result, const QVariantMap& data) {
  const CallbackTask callback = std::move(m_callback);
  m_callback = nullptr;
  (void)callback(result, data);
  deleteLater();
  return true;
}

}  // namespace tallylite
