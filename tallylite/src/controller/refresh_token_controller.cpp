#include "tallylite/src/controller/refresh_token_controller.h"

#include <QtCore/QStringList>
#include <QtCore/QTimer>
#include <limits>

#include "tallylite/src/controller/account_controller_manager.h"
#include "tallylite/src/data/account_data.h"
#include "tallylite/src/data/account_data_manager.h"
#include "tallylite/src/helper/clock.h"
#include "tallylite/src/helper/log.h"
#include "tallylite/src/helper/process_mutex.h"
#include "tallylite/src/helper/utility.h"
#include "tallylite/src/tallylite/account_kernel.h"

namespace tallylite {

namespace {

constexpr qint32 kMaxRetry = 9;
constexpr qint64 kLeastRenewalInterval = 30000;

const QByteArray& refreshLockName() {
  static const QByteArray name = utility::getEncryptMutexName(QByteArrayLiteral("refreshTokenKey"));
  return name;
}

// Results after which a refresh is not tried again.
bool endsRefresh(const QString& result) {
  static const QStringList final{QStringLiteral("userNotLogin"),   QStringLiteral("InvalidVelosid"),
                                 QStringLiteral("UserNotExists"),  QStringLiteral("PopTokenInvalid"),
                                 QStringLiteral("TokenInvalid"),   QStringLiteral("StorageDataNotFound")};
  return final.contains(result, Qt::CaseInsensitive);
}

KAccountData* signedInAccount() {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  KAccountDataManager* data = kernel ? kernel->getDataManager() : nullptr;
  KAccountData* account = data ? data->getCurrentAccount() : nullptr;
  return account != nullptr && account->isLoggedIn() ? account : nullptr;
}

}  // namespace

qint64 internal::renewalInterval(const QDateTime& lastRefresh, quint64 nearExpire, const QDateTime& now) {
  if (!lastRefresh.isValid()) return -1;
  const QDateTime nearExpTime = lastRefresh.addSecs(static_cast<qint64>(nearExpire));
  if (!nearExpTime.isValid()) return -1;
  const qint64 interval = now.msecsTo(nearExpTime);
  if (interval <= kLeastRenewalInterval) return kLeastRenewalInterval;
  return std::min<qint64>(interval, std::numeric_limits<int>::max());
}

KRefreshTokenController::KRefreshTokenController(QObject* parent, IClock& clock)
    : KCallBackBaseController(parent), m_clock(clock) {}

// A retry still waiting goes with the controller.
KRefreshTokenController::~KRefreshTokenController() { (void)releaseRefreshProcessMutex(); }

ControllerParamList KRefreshTokenController::getParamList() const {
  return {{FillOptional, QMetaType::QString, QString::fromLatin1(k_source)},
          {FillOptional, QMetaType::Bool, QString::fromLatin1(k_forceRefreshToken)},
          {FillOptional, qMetaTypeId<CallbackFunction>(), QString::fromLatin1(k_callbackTask)}};
}

bool KRefreshTokenController::startImp(const ExtParamsType& params) {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  if (kernel == nullptr) {
    KLOG_INFO(QStringLiteral("sdk is nullptr"));
    return false;
  }
  KAccountDataManager* data = kernel->getDataManager();
  if (data == nullptr) {
    KLOG_INFO(QStringLiteral("dataMgr is nullptr"));
    return false;
  }
  KAccountData* account = data->getCurrentAccount();
  if (account == nullptr || !account->isLoggedIn()) {
    KLOG_INFO(QStringLiteral("account is nullptr or not logined"));
    return false;
  }
  m_source = params.value(QString::fromLatin1(k_source)).toString();
  const bool force = params.value(QString::fromLatin1(k_forceRefreshToken)).toBool();
  KLOG_INFO(QStringLiteral("refesh token source: %1, force refresh:%2").arg(m_source).arg(force ? 1 : 0));
  if (force || (!data->isLoginedMutexAleadyExists() && account->isNeedRefreshToken())) return tryUpdateAuthInfo();
  KLOG_INFO(QStringLiteral("do not need refresh, source:%1").arg(m_source));
  handleCallback(QString::fromLatin1(kcallbackresult::k_cbSuccess), QStringLiteral("do not neet refresh"));
  return true;
}

bool KRefreshTokenController::tryUpdateAuthInfo() {
  if (!lockRefreshProcess()) return false;
  KLOG_INFO(QStringLiteral("lock refresh process success, start request auth info"));
  m_retryCount = 1;
  if (updateAuthInfo()) return true;
  // Whatever answered already, the refresh is over: the lock goes with it.
  (void)releaseRefreshProcessMutex();
  return false;
}

bool KRefreshTokenController::lockRefreshProcess() {
  if (!m_processMutex) m_processMutex = std::make_unique<KAccountProcessMutex>(refreshLockName());
  if (!m_processMutex->isAnotherProcessRunning() && m_refreshInProgress) return false;
  m_refreshInProgress = true;
  return true;
}

bool KRefreshTokenController::releaseRefreshProcessMutex() {
  m_processMutex.reset();
  m_refreshInProgress = false;
  return true;
}

bool KRefreshTokenController::updateAuthInfo() {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  if (kernel == nullptr) return false;
  recordCurrentAccountInfo(QStringLiteral("refreshToken"));
  KAccountControllerManager* manager = getAccountControllerMgr();
  if (manager == nullptr) return false;
  QPointer<KRefreshTokenController> self(this);
  const CallbackFunction answered = [self](const QVariantMap& result) {
    if (self) self->onUpdateAnswered(result);
  };
  return manager->start(UpdateAccountInfoControl,
                        {{QString::fromLatin1(k_updateAccountInfoOption), static_cast<int>(UpdateAuthInfo)},
                         {QString::fromLatin1(k_source), m_source},
                         {QString::fromLatin1(k_callbackTask), QVariant::fromValue(answered)}});
}

void KRefreshTokenController::onUpdateAnswered(const QVariantMap& result) {
  const QString text = result.value(QString::fromLatin1(kcallbackresult::k_cbResult)).toString();
  if (m_retryCount <= kMaxRetry) {
    const QVariant code = result.value(QString::fromLatin1(kcallbackresult::k_cbCode));
    const QString status = code.isValid() ? code.toString() : QStringLiteral("200");
    if (status != QLatin1String("200") && !endsRefresh(text)) {
      startRetryRequest();
      return;
    }
  }
  if (text == QLatin1String(kcallbackresult::k_cbSuccess)) {
    finishRefresh(QString::fromLatin1(kcallbackresult::k_cbSuccess), QStringLiteral("refresh token finish"));
  } else {
    finishRefresh(QString::fromLatin1(kcallbackresult::k_cbFail), QStringLiteral("refresh token fail"));
  }
}

void KRefreshTokenController::finishRefresh(const QString& result, const QString& message) {
  (void)releaseRefreshProcessMutex();
  handleCallback(result, message);
}

void KRefreshTokenController::startRetryRequest() {
  ++m_retryCount;
  KLOG_INFO(QStringLiteral("retry update auth info ,try count:%1").arg(m_retryCount));
  m_clock.afterFunc(internal::kRefreshRetryInterval, this, [this] { onRetryTimeout(); });
}

void KRefreshTokenController::onRetryTimeout() {
  if (updateAuthInfo()) return;
  if (isRunning() && m_refreshInProgress) {
    finishRefresh(QString::fromLatin1(kcallbackresult::k_cbFail), QStringLiteral("refresh token fail"));
  }
}

KScheduledUpdateTokenController::KScheduledUpdateTokenController(QObject* parent) : KAccountBaseController(parent) {}

KScheduledUpdateTokenController::~KScheduledUpdateTokenController() = default;

ControllerParamList KScheduledUpdateTokenController::getParamList() const {
  return {{FillOptional, QMetaType::Bool, QString::fromLatin1(k_startTimerImmediately)}};
}

bool KScheduledUpdateTokenController::start(const ExtParamsType& params) {
  if (KAccountKernel* kernel = KAccountKernel::getInstance()) {
    connect(kernel, &KAccountKernel::authInfoChanged, this, &KScheduledUpdateTokenController::onAuthInfoChanged,
            Qt::UniqueConnection);
    connect(kernel, &KAccountKernel::currentAccountChanged, this,
            &KScheduledUpdateTokenController::onCurrentAccountChanged, Qt::UniqueConnection);
  }
  const bool immediately = params.value(QString::fromLatin1(k_startTimerImmediately)).toBool();
  KLOG_INFO(QStringLiteral("start timer: %1").arg(immediately ? 1 : 0));
  if (!immediately) return true;
  stopTimer();
  return startTimer();
}

bool KScheduledUpdateTokenController::isTimerActive() const { return m_timer != nullptr && m_timer->isActive(); }

int KScheduledUpdateTokenController::timerInterval() const { return m_timer ? m_timer->interval() : -1; }

bool KScheduledUpdateTokenController::startTimer() {
  KAccountData* account = signedInAccount();
  if (account == nullptr) return false;
  const AuthInfo info = account->getAuthInfo();
  if (!info.lastRefreshDateTime.isValid()) {
    KLOG_INFO(QStringLiteral("lastRefreshDateTime invalid"));
    return false;
  }
  const qint64 interval = internal::renewalInterval(info.lastRefreshDateTime, info.nearExpire, QDateTime::currentDateTime());
  if (interval < 0) {
    KLOG_INFO(QStringLiteral("nearExpTime invalid"));
    return false;
  }
  KLOG_INFO(QStringLiteral("interval: %1 ms").arg(interval));
  if (m_timer == nullptr) {
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &KScheduledUpdateTokenController::onTimeout);
  }
  m_timer->setInterval(static_cast<int>(interval));
  m_timer->start();
  return true;
}

void KScheduledUpdateTokenController::stopTimer() {
  if (m_timer != nullptr) m_timer->stop();
}

void KScheduledUpdateTokenController::onTimeout() {
  if (KAccountKernel::getInstance() == nullptr) return;
  if (KAccountControllerManager* manager = getAccountControllerMgr()) {
    (void)manager->start(RefreshTokenControl, {{QString::fromLatin1(k_source), QStringLiteral("expTimer")}});
  }
  KLOG_INFO(QStringLiteral("start refresh token"));
}

void KScheduledUpdateTokenController::onAuthInfoChanged() {
  KLOG_INFO(QStringLiteral("onAuthInfoChanged, update timer"));
  stopTimer();
  (void)startTimer();
}

void KScheduledUpdateTokenController::onCurrentAccountChanged() {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  KAccountDataManager* data = kernel ? kernel->getDataManager() : nullptr;
  KAccountData* account = data ? data->getCurrentAccount() : nullptr;
  if (account == nullptr) return;
  if (account->isLoggedIn()) {
    KLOG_INFO(QStringLiteral("current account changed, update timer"));
    stopTimer();
    (void)startTimer();
  } else {
    KLOG_INFO(QStringLiteral("account logout, stop timer"));
    stopTimer();
  }
}

}  // namespace tallylite
