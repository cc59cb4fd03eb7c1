// What the account module's source files share.
#pragma once

#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include "emberframework/core/kmethod_utils.h"

namespace tallylite {
class ILoginService;
}

namespace emberframeworkspace {

class KAccountSdkProxy;

namespace internal {

// The framework application's account proxy; null without an application.
KAccountSdkProxy* getAccountSdk();
// The login service, or null.
tallylite::ILoginService* getLoginService();
// Runs one operation of the login service with callback, answering at most once: missingText when
// there is no login service, and "controller start fail" when the service refused to start its
// controller without answering.
using LoginOperation = bool (tallylite::ILoginService::*)(const QVariantMap&, const CallBackFunc&);
void runLoginOperation(LoginOperation operation, const QVariantMap& params, const CallBackFunc& callback,
                       const QString& missingText);
// "source" (the application's name) and "international" of a user-information request; empty
// without an application.
QVariantMap userInfoRequestParams();

}  // namespace internal
}  // namespace emberframeworkspace
