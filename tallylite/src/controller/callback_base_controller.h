// KCallBackBaseController is the base of the controllers that answer a callback: one run at a time,
// the callback of a run taken from "callbackTask" at its start and answered once, the starts that
// come while a run is in flight kept in order and each run from the event loop after the run
// before it ended.
#pragma once

#include <QtCore/QList>
#include <functional>

#include "tallylite/src/controller/account_base_controller.h"

namespace tallylite {

class KNetworkReply;

class KCallBackBaseController : public KAccountBaseController {
 public:
  explicit KCallBackBaseController(QObject* parent);
  ~KCallBackBaseController() override;

  // While a run is in flight the start waits (true); else it runs startImp, answering
  // {"result":"fail","msg":"controller start fail"} when that fails.
  bool start(const ExtParamsType& params) override;
  bool isRunning() const { return m_running; }

 protected:
  // The operation; logs "nothing to do..." and answers false here.
  virtual bool startImp(const ExtParamsType& params);
  // The answer of a request: {"result":"ok","msg":"success","code":status} when ok, else the
  // body's "result" and "msg" ("resopnse empty" for a missing one) with the status (200 without
  // a reply).
  virtual void handleCallback(bool ok, KNetworkReply* reply);
  // {"result": result, "msg": message}.
  virtual void handleCallback(const QString& result, const QString& message);
  // Answers the run's callback with result (when it still holds one) and ends the run.
  virtual void handleCallback(const QVariantMap& result);
  // Logs the source, user id and session expiry of the current account.
  void recordCurrentAccountInfo(const QString& source) const;
  // Ends the run: the next waiting start, if any, runs from the event loop.
  void finishRun();
  bool hasCallback() const { return static_cast<bool>(m_callback); }
  // Hands the run's callback over (to another controller), leaving none here.
  CallbackFunction takeCallback();

 private:
  bool m_running = false;
  CallbackFunction m_callback;
  QList<std::function<void()>> m_pending;
};

}  // namespace tallylite
