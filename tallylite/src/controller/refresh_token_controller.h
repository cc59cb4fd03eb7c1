// KRefreshTokenController refreshes the current account's session once, when it is due or when the
// caller forces it, through the record update of the session alone; an answer with an HTTP status
// other than 200 whose result does not mark the account invalid is tried again 30 s later, ten
// attempts in all, each wait on the clock the controller is made with. A lock file shared by the
// processes keeping their accounts in the same folder, with a mark of this process's refresh in
// progress, keeps this process's refreshes from overlapping; a refresh releases both however it ends.
//
// KScheduledUpdateTokenController keeps one single-shot timer that fires at the current session's
// near-expiry moment (its last refresh plus its near-expiry span, 30 s at the least) and starts the
// refresh with the source "expTimer"; the timer is armed again at every new session or current
// account and stopped when the current account signs out.
#pragma once

#include <QtCore/QDateTime>
#include <memory>

#include "tallylite/src/controller/callback_base_controller.h"

class QTimer;

namespace tallylite {

class IClock;
class KAccountProcessMutex;

class KRefreshTokenController : public KCallBackBaseController {
  Q_OBJECT

 public:
  KRefreshTokenController(QObject* parent, IClock& clock);
  ~KRefreshTokenController() override;

  ControllerParamList getParamList() const override;

 protected:
  bool startImp(const ExtParamsType& params) override;

 private:
  bool tryUpdateAuthInfo();
  bool lockRefreshProcess();
  bool releaseRefreshProcessMutex();
  bool updateAuthInfo();
  void onUpdateAnswered(const QVariantMap& result);
  void startRetryRequest();
  // A retry whose update could not start ends the refresh.
  void onRetryTimeout();
  void finishRefresh(const QString& result, const QString& message);

  IClock& m_clock;
  qint32 m_retryCount = 0;
  bool m_refreshInProgress = false;
  std::unique_ptr<KAccountProcessMutex> m_processMutex;
};

class KScheduledUpdateTokenController : public KAccountBaseController {
  Q_OBJECT

 public:
  explicit KScheduledUpdateTokenController(QObject* parent);
  ~KScheduledUpdateTokenController() override;

  ControllerParamList getParamList() const override;
  bool start(const ExtParamsType& params) override;
  bool isTimerActive() const;
  int timerInterval() const;

 private slots:
  void onAuthInfoChanged();
  void onCurrentAccountChanged();

 private:
  bool startTimer();
  void stopTimer();
  void onTimeout();

  QTimer* m_timer = nullptr;
};

namespace internal {

// The milliseconds from now to the near-expiry moment of a session last refreshed at lastRefresh
// with the span nearExpire (seconds): 30000 at the least (also for a moment past), at most the
// largest a timer takes. -1 when lastRefresh is not valid.
qint64 renewalInterval(const QDateTime& lastRefresh, quint64 nearExpire, const QDateTime& now);

// The wait before a refresh is tried again.
inline constexpr int kRefreshRetryInterval = 30000;

}  // namespace internal

}  // namespace tallylite
