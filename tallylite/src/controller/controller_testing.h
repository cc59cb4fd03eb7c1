// A controller manager for the tests of the controllers' callers: every start is recorded, with
// controllers made for every type that check the parameter list given; a refresh (and, with
// answerAll, every start) answers its callback at once with the result set.
#pragma once

#include <QtCore/QPointer>
#include <vector>

#include "tallylite/src/controller/account_controller_manager.h"
#include "tallylite/src/tallylite/account_kernel.h"

namespace tallylite::testing {

struct ControllerStart {
  ControlType type;
  ExtParamsType params;
};

class RecordingController : public KAccountBaseController {
 public:
  RecordingController(QObject* parent, ControlType type, std::vector<ControllerStart>* starts,
                      ControllerParamList params, QString refreshResult, bool answerAll)
      : KAccountBaseController(parent),
        type_(type),
        starts_(starts),
        params_(std::move(params)),
        refreshResult_(std::move(refreshResult)),
        answerAll_(answerAll) {}
  ControllerParamList getParamList() const override { return params_; }
  bool start(const ExtParamsType& params) override {
    starts_->push_back({type_, params});
    if (type_ == RefreshTokenControl || answerAll_) {
      const auto callback = params.value(QString::fromLatin1(k_callbackTask)).value<CallbackFunction>();
      if (callback) callback({{"result", refreshResult_}, {"msg", "m"}});
    }
    return true;
  }

 private:
  ControlType type_;
  std::vector<ControllerStart>* starts_;
  ControllerParamList params_;
  QString refreshResult_;
  bool answerAll_;
};

class RecordingManager : public KAccountControllerManager {
 public:
  explicit RecordingManager(ControllerParamList params = {}, QString refreshResult = "ok", bool answerAll = false,
                            QObject* parent = nullptr)
      : KAccountControllerManager(parent),
        params_(std::move(params)),
        refreshResult_(std::move(refreshResult)),
        answerAll_(answerAll) {}
  std::vector<ControllerStart> starts;
  int made = 0;

 protected:
  QPointer<KAccountBaseController> createController(ControlType type) override {
    if (type > GetUrlWithAuthorizeCodeControl) return nullptr;
    ++made;
    return new RecordingController(this, type, &starts, params_, refreshResult_, answerAll_);
  }

 private:
  ControllerParamList params_;
  QString refreshResult_;
  bool answerAll_;
};

}  // namespace tallylite::testing
