#include "emberframework/handlers/kaccount_services.h"

#include <atomic>

#include "emberframework/core/kaccount_sdk_proxy.h"
#include "emberframework/core/kelectron_application.h"
#include "emberframework/handlers/khelper.h"

namespace emberframeworkspace {

namespace {

std::atomic<const internal::AccountServicesForTesting*> s_servicesForTesting{nullptr};

KAccountSdkProxy* servicesAccountSdk() {
  KElectronApplication* app = KElectronApplication::getInstance();
  return app != nullptr ? app->getAccountSdk() : nullptr;
}

template <class Service>
Service* accountService(Service* internal::AccountServicesForTesting::*field,
                        Service* (KAccountSdkProxy::*getter)() const) {
  if (const auto* replaced = s_servicesForTesting.load()) return replaced->*field;
  KAccountSdkProxy* sdk = servicesAccountSdk();
  return sdk != nullptr ? (sdk->*getter)() : nullptr;
}

}  // namespace

namespace KAccountServices {

tallylite::ITaskScheduler* taskScheduler() {
  return accountService(&internal::AccountServicesForTesting::taskScheduler,
                        &KAccountSdkProxy::getTaskScheduler);
}

tallylite::ITaskService* taskService() {
  return accountService(&internal::AccountServicesForTesting::taskService, &KAccountSdkProxy::getTaskService);
}

tallylite::IDomainMgr* domainMgr() {
  return accountService(&internal::AccountServicesForTesting::domainMgr, &KAccountSdkProxy::getDomainMgr);
}

tallylite::IAccessbaseService* accessbaseService() {
  return accountService(&internal::AccountServicesForTesting::accessbaseService,
                        &KAccountSdkProxy::getAccessbaseService);
}

tallylite::IInfoCollectHandler* infoCollectHandler() {
  return accountService(&internal::AccountServicesForTesting::infoCollectHandler,
                        &KAccountSdkProxy::getInfoCollectHandler);
}

}  // namespace KAccountServices

QStringList KAccountServices::officeChannelNames() {
  QStringList names;
  for (const QString& app : KHelper::getAppOfficeList()) names.append(KHelper::toIpcAppNames(app));
  return names;
}

namespace internal {

void setAccountServicesForTesting(const AccountServicesForTesting* services) {
  s_servicesForTesting = services;
}

}  // namespace internal

}  // namespace emberframeworkspace
