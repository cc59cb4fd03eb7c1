// The account library's one interface, and its three exported C functions. A host loads the library
// (dlopen, local symbols), resolves the exports by name and calls, on the thread whose Qt event
// loop will drive the library: InitInterface, GetInterface, init; at the end uninit,
// UninitInterface. Everything the library makes lives on that thread.
// Shared across library boundaries as it stands: the order of the virtual operations is the ABI.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

class IBridgeLogProxy;
class QObject;

namespace tallylite {

class IAccount;
class ITaskScheduler;
class ITaskService;
class ILoginService;
class IAuthorizationService;
class ICookieFactory;
class IInfoCollectHandler;
class IAccessbaseService;
class IDomainMgr;

class IAccountSDK {
 public:
  // Builds the library's services from params (groups "app", "account", "network") and keeps
  // logProxy (may be null; never deleted). False, changing nothing, when already initialised; true
  // otherwise. The object of getEventObject then emits initFinished once, from the event loop,
  // after init has returned.
  virtual bool init(const QVariantMap& params, IBridgeLogProxy* logProxy) = 0;
  // Ends what init started; nothing when not initialised.
  virtual void uninit() = 0;
  // The source of the signals, connected by name, all without arguments: initFinished,
  // currentAccountChanged, authInfoChanged, userInfoChanged, companyInfoChanged,
  // accountListInfoChanged, cookieUpdated, collectInfoChanged.
  virtual QObject* getEventObject() = 0;
  // The current account; null before init and after uninit.
  virtual IAccount* getAccount() const = 0;
  // The services; each null while it does not exist.
  virtual ITaskScheduler* getTaskScheduler() const = 0;
  virtual ITaskService* getTaskService() const = 0;
  virtual ILoginService* getLoginService() const = 0;
  virtual IAuthorizationService* getAuthorizationService() const = 0;
  virtual ICookieFactory* getCookieFactory() const = 0;
  virtual IInfoCollectHandler* getInfoCollectHandler() const = 0;
  virtual IAccessbaseService* getAccessbaseService() const = 0;
  virtual IDomainMgr* getDomainMgr() const = 0;
  // The front-end applications attached to the cross-process channel.
  virtual QStringList getElectronAppNames() const = 0;
  // A new task scheduler owned by parent; null (and a warning) for a null parent.
  virtual ITaskScheduler* createTaskScheduler(QObject* parent) const = 0;

 protected:
  ~IAccountSDK() = default;  // the library deletes its kernel itself (UninitInterface)
};

}  // namespace tallylite

// The exported entry, resolved by these names. Each answers true.
//   InitInterface: creates the kernel when there is none.
//   GetInterface: stores the kernel's interface, or null when there is no kernel.
//   UninitInterface: deletes the kernel when there is one (without uninit).
extern "C" {
using InitInterfaceFunc = bool (*)();
using GetInterfaceFunc = bool (*)(tallylite::IAccountSDK** sdk);
using UninitInterfaceFunc = bool (*)();
}

namespace tallylite {

inline constexpr const char* kInitInterfaceName = "InitInterface";
inline constexpr const char* kGetInterfaceName = "GetInterface";
inline constexpr const char* kUninitInterfaceName = "UninitInterface";

}  // namespace tallylite
