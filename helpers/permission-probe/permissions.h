// What permission-probe asks of the system: the authorisation of calendars and reminders and the
// requests for it, whether an application runs and starting it, and the permission to send it
// Apple events. One layer per platform implements it (linux/ over a file of states; mac/ over the
// system's frameworks), each with its NewSystemPermissions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace helpers::permission_probe {

// EntityType is the kind of data an authorisation is for, numbered as the system numbers them.
enum class EntityType { Event = 0, Reminder = 1 };

class Permissions {
 public:
  virtual ~Permissions() = default;

  // AuthorizationStatus is the system's status number for the entity type: 0 not determined,
  // 1 restricted, 2 denied, 3 full access, 4 write only; others may come.
  virtual int64_t AuthorizationStatus(EntityType type) = 0;
  // IsAtLeastMacOS14 tells a system that grants full and write-only access apart (macOS 14.0 and
  // later) from an earlier one.
  virtual bool IsAtLeastMacOS14() = 0;
  // RequestAccess asks the user for access (full access when fullAccess is set) and calls done
  // once, on any thread, when the system has answered.
  virtual void RequestAccess(EntityType type, bool fullAccess, std::function<void()> done) = 0;

  // IsRunning tells whether at least one running application has the bundle id.
  virtual bool IsRunning(std::string_view bundleId) = 0;
  // ApplicationURL is where the application with the bundle id is installed; none when nowhere.
  virtual std::optional<std::string> ApplicationURL(std::string_view bundleId) = 0;
  // OpenInBackground starts the application without activating it and calls done once, on any
  // thread, with whether the system handed back a running application.
  virtual void OpenInBackground(const std::string& url, std::function<void(bool launched)> done) = 0;
  // RunLoopStep lets the system deliver what it has for this thread, for at most `most`.
  virtual void RunLoopStep(base::Duration most) = 0;

  // DeterminePermissionToAutomate is the system's answer (0 allowed, -1744 consent needed, -1743
  // not permitted, -600 no such process, others) on sending any Apple event to the application;
  // with askUser the system may ask the user first. None when the target cannot be described.
  virtual std::optional<int32_t> DeterminePermissionToAutomate(std::string_view bundleId, bool askUser) = 0;
};

}  // namespace helpers::permission_probe
