#include "tallylite/src/controller/callback_base_controller.h"

#include <QtCore/QMetaObject>
#include <QtCore/QPointer>

#include "tallylite/include/iaccount.h"
#include "tallylite/src/helper/log.h"
#include "tallylite/src/network/knetworkreply.h"
#include "tallylite/src/tallylite/account_kernel.h"

namespace tallylite {

KCallBackBaseController::KCallBackBaseController(QObject* parent) : KAccountBaseController(parent) {}

KCallBackBaseController::~KCallBackBaseController() = default;

bool KCallBackBaseController::start(const ExtParamsType& params) {
  if (m_running) {
    KLOG_INFO(QStringLiteral("already have controller running, delay run"));
    m_pending.append([this, params] {
      if (!start(params)) handleCallback(QString::fromLatin1(kcallbackresult::k_cbFail), QStringLiteral("call fail"));
    });
    return true;
  }
  m_running = true;
  m_callback = params.value(QString::fromLatin1(k_callbackTask)).value<CallbackFunction>();
  if (startImp(params)) return true;
  handleCallback(QString::fromLatin1(kcallbackresult::k_cbFail), QStringLiteral("controller start fail"));
  return false;
}

bool KCallBackBaseController::startImp(const ExtParamsType&) {
  KLOG_INFO(QStringLiteral("nothing to do..."));
  return false;
}

void KCallBackBaseController::handleCallback(bool ok, KNetworkReply* reply) {
  if (!m_callback) {
    finishRun();
    return;
  }
  const int code = reply ? reply->getHttpStatusCode() : 200;
  if (ok) {
    handleCallback(QVariantMap{{QString::fromLatin1(kcallbackresult::k_cbResult), QString::fromLatin1(kcallbackresult::k_cbSuccess)},
                               {QString::fromLatin1(kcallbackresult::k_cbMsg), QStringLiteral("success")},
                               {QString::fromLatin1(kcallbackresult::k_cbCode), code}});
    return;
  }
  const QVariantMap body = reply ? reply->getByteDataMap() : QVariantMap();
  const auto text = [&body](const char* key) {
    const QVariant value = body.value(QString::fromLatin1(key));
    return value.isValid() ? value.toString() : QStringLiteral("resopnse empty");
  };
  handleCallback(QVariantMap{{QString::fromLatin1(kcallbackresult::k_cbResult), text(kcallbackresult::k_cbResult)},
                             {QString::fromLatin1(kcallbackresult::k_cbMsg), text(kcallbackresult::k_cbMsg)},
                             {QString::fromLatin1(kcallbackresult::k_cbCode), code}});
}

void KCallBackBaseController::handleCallback(const QString& result, const QString& message) {
  if (!m_callback) {
    finishRun();
    return;
  }
  handleCallback(QVariantMap{{QString::fromLatin1(kcallbackresult::k_cbResult), result}, {QString::fromLatin1(kcallbackresult::k_cbMsg), message}});
}

void KCallBackBaseController::handleCallback(const QVariantMap& result) {
  const CallbackFunction callback = takeCallback();
  if (callback) callback(result);
  finishRun();
}

CallbackFunction KCallBackBaseController::takeCallback() {
  CallbackFunction callback = std::move(m_callback);
  m_callback = nullptr;
  return callback;
}

void KCallBackBaseController::finishRun() {
  m_running = false;
  if (m_pending.isEmpty()) return;
  const std::function<void()> next = m_pending.takeFirst();
  QPointer<KCallBackBaseController> self(this);
  QMetaObject::invokeMethod(
      this, [self, next] {
        if (self) next();
      },
      Qt::QueuedConnection);
  KLOG_INFO(QStringLiteral("start next controller"));
}

void KCallBackBaseController::recordCurrentAccountInfo(const QString& source) const {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  IAccount* account = kernel ? kernel->getAccount() : nullptr;
  if (account == nullptr) return;
  const AuthInfo info = account->getAuthInfo();
  KLOG_INFO(QStringLiteral("source:%1, userId:%2, expired:%3")
                .arg(source, info.userId, QString::number(info.expire)));
}

}  // namespace tallylite
