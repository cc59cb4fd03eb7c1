#include "emberframework/testing/test_message_handler.h"

namespace emberframeworkspace::testing {

TestMessageHandler::TestMessageHandler(QObject* parent) : KMessageHandlerBase(parent) {}

bool TestMessageHandler::checkIfSupportThreadSafe(const QString& method) const {
  return method == QLatin1String("answerTwice") || method == QLatin1String("answerLater");
}

void TestMessageHandler::answerTwice(const QVariantMap& params, const CallBackFunc& callback) {
  ran.fetch_add(1);
  ranOn = std::this_thread::get_id();
  KMethodUtils::notifySuccess(callback, {{QStringLiteral("n"), 1}});
  KMethodUtils::notifySuccess(callback, {{QStringLiteral("n"), 2}, {QStringLiteral("echo"), params}});
}

void TestMessageHandler::answerLater(const QVariantMap&, const CallBackFunc& callback) {
  ran.fetch_add(1);
  later = callback;
}

void TestMessageHandler::appOnly(const QVariantMap&, const CallBackFunc& callback) {
  ran.fetch_add(1);
  ranOn = std::this_thread::get_id();
  KMethodUtils::notifySuccess(callback);
}

}  // namespace emberframeworkspace::testing
