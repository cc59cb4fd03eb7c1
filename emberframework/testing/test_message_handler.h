// A module handler of the tests with a method of each kind: answerTwice (thread-safe, answers twice
// at once), answerLater (thread-safe, keeps its callback) and appOnly (not thread-safe).
#pragma once

#include <atomic>
#include <thread>

#include "emberframework/core/kmessage_handler_base.h"

namespace emberframeworkspace::testing {

class TestMessageHandler : public KMessageHandlerBase {
  Q_OBJECT

 public:
  explicit TestMessageHandler(QObject* parent);

  bool checkIfSupportThreadSafe(const QString& method) const override;

  Q_INVOKABLE void answerTwice(const QVariantMap& params, const CallBackFunc& callback);
  Q_INVOKABLE void answerLater(const QVariantMap& params, const CallBackFunc& callback);
  Q_INVOKABLE void appOnly(const QVariantMap& params, const CallBackFunc& callback);

  std::atomic<int> ran{0};
  std::thread::id ranOn;
  CallBackFunc later;
};

}  // namespace emberframeworkspace::testing
