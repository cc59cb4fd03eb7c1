// defaultapp-helper: lists the applications that can open a file, and reads or sets the default
// application of filename extensions, printing one JSON array. This is the program's whole logic
// over a Workspace; the platform layers only answer the Workspace's questions.
//
//   defaultapp-helper <file-path>
//   defaultapp-helper default-handlers get <extension>...
//   defaultapp-helper default-handlers set <bundle-id> <extension>...
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/json_record.h"
#include "helpers/defaultapp-helper/workspace.h"

namespace helpers::defaultapp_helper {

inline constexpr std::string_view kFileUsage = "Usage: defaultapp-helper <file-path>";
inline constexpr std::string_view kDefaultHandlersUsage =
    "Usage: defaultapp-helper default-handlers <get extension... | set bundle-id extension...>";

// A file listing stops at this many applications (and so renders at most this many icons).
inline constexpr size_t kMaxApplications = 8;
// How long one set may take, and the longest step of the run loop while it is awaited.
inline constexpr base::Duration kSetTimeout = std::chrono::seconds(60);
inline constexpr base::Duration kRunLoopStep = std::chrono::milliseconds(50);
// The statuses the program gives itself, in the system's status domain.
inline constexpr int32_t kStatusApplicationNotFound = -10814;
inline constexpr int32_t kStatusTimedOut = -1712;
inline constexpr std::string_view kStatusDomain = "NSOSStatusErrorDomain";
inline constexpr std::string_view kNotFoundMessage = "Application not found for bundle identifier: ";
inline constexpr std::string_view kTimedOutMessage = "Timed out waiting for default application completion";
// Error texts are cut to this many user-perceived characters; an error chain to this many errors.
inline constexpr size_t kDomainGraphemes = 256;
inline constexpr size_t kTextGraphemes = 1024;
inline constexpr size_t kMaxErrorDetails = 3;

// AppInfo is one application that can open the file.
struct AppInfo {
  std::string bundleId;
  std::string appPath;
  std::string displayName;
  std::optional<std::string> iconBase64;

  static constexpr std::string_view kRecordName = "AppInfo";
  template <class S, class V>
  static void Fields(S& s, V& v);
};

// HandlerErrorDetail is one error of the chain the system answered a set with.
struct HandlerErrorDetail {
  std::string domain;
  int64_t code = 0;
  std::string message;
  std::optional<std::string> failureReason;

  static constexpr std::string_view kRecordName = "HandlerErrorDetail";
  template <class S, class V>
  static void Fields(S& s, V& v);
};

// SetHandlerResult is the outcome of one set.
struct SetHandlerResult {
  int32_t status = 0;
  std::optional<std::string> errorDomain;
  std::optional<std::string> errorMessage;
  std::optional<std::vector<HandlerErrorDetail>> errorDetails;
};

// DefaultHandlerInfo is one extension of a default-handlers command; the set-only members are
// absent for "get".
struct DefaultHandlerInfo {
  std::string extensionName;
  std::optional<std::string> handlerId;
  std::optional<int32_t> setStatus;
  std::optional<std::string> applicationPath;
  std::string contentType;
  std::optional<std::string> errorDomain;
  std::optional<std::string> errorMessage;
  std::optional<std::vector<HandlerErrorDetail>> errorDetails;
  std::optional<int64_t> elapsedMs;

  static constexpr std::string_view kRecordName = "DefaultHandlerInfo";
  template <class S, class V>
  static void Fields(S& s, V& v);
};

enum class Mode { Get, Set };

// The three forms of the command line.
struct ListApplications {
  std::string path;
};
struct DefaultHandlers {
  Mode mode = Mode::Get;
  std::string bundleId;  // for Set
  std::vector<std::string> extensions;
};
struct UsageError {
  std::string_view text;  // printed on standard error
};
using Command = std::variant<ListApplications, DefaultHandlers, UsageError>;

// ParseCommandLine reads the arguments after the program name. "default-handlers" with fewer than
// two more arguments is a file path.
Command ParseCommandLine(std::span<const std::string> args);

// ApplicationsForFile lists at most kMaxApplications applications for the file, one per
// identifier, in the system's order.
std::vector<AppInfo> ApplicationsForFile(Workspace& ws, const std::string& path);

// handlerErrorDetails is the error and at most two errors underneath it, outermost first; none for
// no error.
std::optional<std::vector<HandlerErrorDetail>> handlerErrorDetails(const SystemError* error);

// StatusOf is an error code as the signed 32-bit status: a code beyond that range becomes the
// nearest bound, never 0 or another code's value.
int32_t StatusOf(int64_t code);

// setDefaultHandler sets app as the default for the content type and waits for the system's answer
// up to kSetTimeout on clock, running the run loop meanwhile.
SetHandlerResult setDefaultHandler(Workspace& ws, const base::Clock& clock, const ApplicationRef& app,
                                   const std::string& contentType);

// writeDefaultHandlerResults handles the extensions one after the other and returns the JSON array
// and its line feed. Extensions without a normalised form or a content type have no entry.
std::string writeDefaultHandlerResults(Workspace& ws, const base::Clock& clock,
                                       const DefaultHandlers& command);

// Outcome is what one run prints and its exit status.
struct Outcome {
  int exitCode = 0;
  std::string out;
  std::string err;
};
Outcome RunProgram(std::span<const std::string> args, Workspace& ws, const base::Clock& clock);

template <class S, class V>
void AppInfo::Fields(S& s, V& v) {
  v("bundleId", s.bundleId);
  v("appPath", s.appPath);
  v("displayName", s.displayName);
  v("iconBase64", s.iconBase64, base::record::OmitEmpty);
}

template <class S, class V>
void HandlerErrorDetail::Fields(S& s, V& v) {
  v("domain", s.domain);
  v("code", s.code);
  v("message", s.message);
  v("failureReason", s.failureReason, base::record::OmitEmpty);
}

template <class S, class V>
void DefaultHandlerInfo::Fields(S& s, V& v) {
  v("extensionName", s.extensionName);
  v("handlerId", s.handlerId, base::record::OmitEmpty);
  v("setStatus", s.setStatus, base::record::OmitEmpty);
  v("applicationPath", s.applicationPath, base::record::OmitEmpty);
  v("contentType", s.contentType);
  v("errorDomain", s.errorDomain, base::record::OmitEmpty);
  v("errorMessage", s.errorMessage, base::record::OmitEmpty);
  v("errorDetails", s.errorDetails, base::record::OmitEmpty);
  v("elapsedMs", s.elapsedMs, base::record::OmitEmpty);
}

}  // namespace helpers::defaultapp_helper
