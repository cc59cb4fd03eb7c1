#include "helpers/permission-probe/probe.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <utility>

#include "base/signal.h"

namespace helpers::permission_probe {

namespace {

constexpr std::array<std::pair<PermissionState, std::string_view>, 8> kStateTexts{{
    {PermissionState::Unknown, "unknown"},
    {PermissionState::NotDetermined, "not-determined"},
    {PermissionState::Granted, "granted"},
    {PermissionState::Limited, "limited"},
    {PermissionState::Denied, "denied"},
    {PermissionState::Restricted, "restricted"},
    {PermissionState::Unavailable, "unavailable"},
    {PermissionState::TargetNotRunning, "target-not-running"},
}};

constexpr std::array<std::pair<Permission, std::string_view>, 3> kPermissionIds{{
    {Permission::Calendar, "apple_calendar"},
    {Permission::Notes, "apple_notes"},
    {Permission::Reminders, "apple_reminders"},
}};

// The status numbers both entity types share.
std::optional<PermissionState> commonStateOf(int64_t status) {
  switch (status) {
    case 0:
      return PermissionState::NotDetermined;
    case 1:
      return PermissionState::Restricted;
    case 2:
      return PermissionState::Denied;
    case 3:
      return PermissionState::Granted;
    default:
      return std::nullopt;
  }
}

// awaitAnswer asks for access and waits up to kRequestTimeout on clock for the system's answer.
bool awaitAnswer(Permissions& system, const base::Clock& clock, EntityType type) {
  // Shared with the completion and the timer, either of which may come after the wait is over.
  const base::Signal answered, woke;
  system.RequestAccess(type, system.IsAtLeastMacOS14(), [answered, woke] {
    answered.Fire();
    woke.Fire();
  });
  const base::Timer timeout = clock.AfterFunc(kRequestTimeout, [woke] { woke.Fire(); });
  woke.Wait();
  (void)timeout.Stop();  // false when it has fired: nothing is left to stop then
  return answered.Fired();
}

}  // namespace

std::string_view StateText(PermissionState state) {
  for (const auto& [s, text] : kStateTexts) {
    if (s == state) return text;
  }
  return "unknown";
}

std::optional<PermissionState> StateFromText(std::string_view text) {
  for (const auto& [s, t] : kStateTexts) {
    if (t == text) return s;
  }
  return std::nullopt;
}

std::string_view PermissionId(Permission permission) {
  for (const auto& [p, id] : kPermissionIds) {
    if (p == permission) return id;
  }
  return "";
}

std::optional<Query> ParseCommandLine(std::span<const std::string> args) {
  if (args.size() != 2) return std::nullopt;
  Query query;
  if (args[0] == "status") {
    query.action = Action::Status;
  } else if (args[0] == "request") {
    query.action = Action::Request;
  } else if (args[0] == "verify") {
    query.action = Action::Verify;
  } else {
    return std::nullopt;
  }
  const auto* found = std::find_if(kPermissionIds.begin(), kPermissionIds.end(),
                                   [&](const auto& entry) { return entry.second == args[1]; });
  if (found == kPermissionIds.end()) return std::nullopt;
  query.permission = found->first;
  if (query.action == Action::Verify && query.permission != Permission::Notes) return std::nullopt;
  return query;
}

PermissionState CalendarStateOf(int64_t status, bool atLeastMacOS14) {
  if (auto state = commonStateOf(status)) return *state;
  if (status == 4 && atLeastMacOS14) return PermissionState::Limited;
  return PermissionState::Unknown;
}

PermissionState RemindersStateOf(int64_t status) {
  return commonStateOf(status).value_or(PermissionState::Unknown);
}

PermissionState AutomationStateOf(int32_t result) {
  switch (result) {
    case kAutomationGranted:
      return PermissionState::Granted;
    case kAutomationConsentRequired:
      return PermissionState::NotDetermined;
    case kAutomationNotPermitted:
      return PermissionState::Denied;
    case kProcessNotFound:
      return PermissionState::TargetNotRunning;
    default:
      return PermissionState::Unknown;
  }
}

PermissionState calendarState(Permissions& system) {
  return CalendarStateOf(system.AuthorizationStatus(EntityType::Event), system.IsAtLeastMacOS14());
}

PermissionState remindersState(Permissions& system) {
  return RemindersStateOf(system.AuthorizationStatus(EntityType::Reminder));
}

PermissionState requestCalendarAccess(Permissions& system, const base::Clock& clock) {
  if (!awaitAnswer(system, clock, EntityType::Event)) return PermissionState::Unknown;
  return calendarState(system);
}

PermissionState requestRemindersAccess(Permissions& system, const base::Clock& clock) {
  if (!awaitAnswer(system, clock, EntityType::Reminder)) return PermissionState::Unknown;
  return remindersState(system);
}

bool startApplicationIfNeeded(Permissions& system, const base::Clock& clock, std::string_view bundleId) {
  if (system.IsRunning(bundleId)) return true;
  auto url = system.ApplicationURL(bundleId);
  if (!url) return false;
  // Set once by the completion, which may run on another thread, and may come after a time-out.
  struct Launch {
    std::atomic<bool> done{false};
    std::atomic<bool> launched{false};
  };
  auto launch = std::make_shared<Launch>();
  system.OpenInBackground(*url, [launch](bool launched) {
    launch->launched.store(launched);
    launch->done.store(true);
  });
  const base::Time deadline = clock.Now() + kStartTimeout;
  while (!launch->done.load()) {
    const base::Time now = clock.Now();
    if (now >= deadline) return false;
    system.RunLoopStep(std::min<base::Duration>(kRunLoopStep, deadline - now));
  }
  return launch->launched.load() && system.IsRunning(bundleId);
}

PermissionState determineAutomationPermission(Permissions& system, std::string_view bundleId, bool askUser) {
  if (!system.IsRunning(bundleId)) return PermissionState::TargetNotRunning;
  auto result = system.DeterminePermissionToAutomate(bundleId, askUser);
  if (!result) return PermissionState::Unknown;
  return AutomationStateOf(*result);
}

PermissionState Answer(Permissions& system, const base::Clock& clock, Query query) {
  switch (query.permission) {
    case Permission::Calendar:
      return query.action == Action::Request ? requestCalendarAccess(system, clock) : calendarState(system);
    case Permission::Reminders:
      return query.action == Action::Request ? requestRemindersAccess(system, clock) : remindersState(system);
    case Permission::Notes:
      break;
  }
  if (query.action == Action::Status) return determineAutomationPermission(system, kNotesBundleId, false);
  if (!startApplicationIfNeeded(system, clock, kNotesBundleId)) return PermissionState::Unavailable;
  if (query.action == Action::Request) return determineAutomationPermission(system, kNotesBundleId, true);
  const PermissionState verified = determineAutomationPermission(system, kNotesBundleId, false);
  return verified == PermissionState::TargetNotRunning ? PermissionState::Unknown : verified;
}

std::string writeResult(PermissionState state) {
  auto text = base::record::Marshal(PermissionResult{.state = std::string(StateText(state))});
  return (text ? *text : std::string("{}")) + "\n";
}

Outcome RunProgram(std::span<const std::string> args, Permissions& system, const base::Clock& clock) {
  auto query = ParseCommandLine(args);
  if (!query) return {.exitCode = kUsageExitCode, .err = std::string(kUsage) + "\n"};
  return {.out = writeResult(Answer(system, clock, *query))};
}

}  // namespace helpers::permission_probe
