// The account library's services as the module handlers and callback functions reach them: through
// the current application's account proxy, each null as soon as the application, its proxy or the
// service is missing. Tests put services of their own in their place.
#pragma once

#include <QtCore/QStringList>

namespace tallylite {
class ITaskScheduler;
class ITaskService;
class IDomainMgr;
class IAccessbaseService;
class IInfoCollectHandler;
}  // namespace tallylite

namespace emberframeworkspace {

namespace KAccountServices {

tallylite::ITaskScheduler* taskScheduler();
tallylite::ITaskService* taskService();
tallylite::IDomainMgr* domainMgr();
tallylite::IAccessbaseService* accessbaseService();
tallylite::IInfoCollectHandler* infoCollectHandler();

// The channel names of the office applications ("velooffice", "lumo") that an office request goes
// to: on Linux every process of the office suite; the channel reaches the live ones.
QStringList officeChannelNames();

}  // namespace KAccountServices

namespace internal {

// What KAccountServices hands out while a test has put it in place.
struct AccountServicesForTesting {
  tallylite::ITaskScheduler* taskScheduler = nullptr;
  tallylite::ITaskService* taskService = nullptr;
  tallylite::IDomainMgr* domainMgr = nullptr;
  tallylite::IAccessbaseService* accessbaseService = nullptr;
  tallylite::IInfoCollectHandler* infoCollectHandler = nullptr;
};

// services (kept, not copied) in place of the application's; null: the application's again.
void setAccountServicesForTesting(const AccountServicesForTesting* services);

}  // namespace internal

}  // namespace emberframeworkspace
