// permission-probe: reports, requests or verifies one privacy permission of the calling application
// (calendars, reminders, sending Apple events to Notes) and prints the state as one JSON object.
// This is the program's whole logic over Permissions; the platform layers only answer its questions.
//
//   permission-probe status|request apple_calendar|apple_reminders|apple_notes
//   permission-probe verify apple_notes
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json_record.h"
#include "helpers/permission-probe/permissions.h"

namespace helpers::permission_probe {

inline constexpr std::string_view kUsage = "Usage: permission-probe <status|request|verify> <permission-id>";
inline constexpr int kUsageExitCode = 64;
// How long a request waits for the user's answer.
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(110);
inline constexpr std::string_view kNotesBundleId = "com.apple.Notes";
// How long Notes may take to start, and the longest step of the run loop meanwhile.
inline constexpr base::Duration kStartTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kRunLoopStep = std::chrono::milliseconds(50);
// The answers of the Apple-event permission check.
inline constexpr int32_t kAutomationGranted = 0;
inline constexpr int32_t kAutomationConsentRequired = -1744;
inline constexpr int32_t kAutomationNotPermitted = -1743;
inline constexpr int32_t kProcessNotFound = -600;

enum class PermissionState {
  Unknown,
  NotDetermined,
  Granted,
  Limited,
  Denied,
  Restricted,
  Unavailable,
  TargetNotRunning
};

// StateText is the text a state is printed as ("not-determined", "target-not-running", ...);
// StateFromText reads it back, none for any other text.
std::string_view StateText(PermissionState state);
std::optional<PermissionState> StateFromText(std::string_view text);

// PermissionResult is what a run prints.
struct PermissionResult {
  std::string state;

  static constexpr std::string_view kRecordName = "PermissionResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("state", s.state);
  }
};

enum class Permission { Calendar, Notes, Reminders };
enum class Action { Status, Request, Verify };

// PermissionId is the command line's name of a permission ("apple_calendar", ...).
std::string_view PermissionId(Permission permission);

struct Query {
  Action action = Action::Status;
  Permission permission = Permission::Calendar;
};

// ParseCommandLine reads the arguments after the program name: exactly a command and a permission
// id; none for anything else ("verify" only knows Notes).
std::optional<Query> ParseCommandLine(std::span<const std::string> args);

// The system's status numbers as states: a write-only calendar is limited only where the system
// tells full access apart (IsAtLeastMacOS14); a write-only reminders status is never a state.
PermissionState CalendarStateOf(int64_t status, bool atLeastMacOS14);
PermissionState RemindersStateOf(int64_t status);
PermissionState AutomationStateOf(int32_t result);

// The steps of the three commands, as the platform answers them.
PermissionState calendarState(Permissions& system);
PermissionState remindersState(Permissions& system);
PermissionState requestCalendarAccess(Permissions& system, const base::Clock& clock);
PermissionState requestRemindersAccess(Permissions& system, const base::Clock& clock);
bool startApplicationIfNeeded(Permissions& system, const base::Clock& clock, std::string_view bundleId);
PermissionState determineAutomationPermission(Permissions& system, std::string_view bundleId, bool askUser);

// Answer runs one query to its state.
PermissionState Answer(Permissions& system, const base::Clock& clock, Query query);

// writeResult is the printed PermissionResult: compact JSON and a line feed.
std::string writeResult(PermissionState state);

// Outcome is what one run prints and its exit status.
struct Outcome {
  int exitCode = 0;
  std::string out;
  std::string err;
};
Outcome RunProgram(std::span<const std::string> args, Permissions& system, const base::Clock& clock);

}  // namespace helpers::permission_probe
