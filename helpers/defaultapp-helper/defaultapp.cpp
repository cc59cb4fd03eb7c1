#include "helpers/defaultapp-helper/defaultapp.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "base/strings.h"
#include "helpers/defaultapp-helper/text.h"

namespace helpers::defaultapp_helper {

namespace {

// asJSONLine is the array as one compact line; the records hold only texts and numbers, which
// always encode.
template <class T>
std::string asJSONLine(const std::vector<T>& list) {
  auto text = base::record::Marshal(list);
  return (text ? *text : std::string("[]")) + "\n";
}

HandlerErrorDetail detailOf(const SystemError& e) {
  HandlerErrorDetail d{.domain = CutGraphemes(e.domain, kDomainGraphemes),
                       .code = e.code,
                       .message = CutGraphemes(e.description, kTextGraphemes)};
  if (e.failureReason) d.failureReason = CutGraphemes(*e.failureReason, kTextGraphemes);
  return d;
}

// SetCompletion is what the system's completion leaves for the waiting thread.
struct SetCompletion {
  std::mutex mu;
  bool done = false;
  std::optional<SystemError> error;
};

}  // namespace

Command ParseCommandLine(std::span<const std::string> args) {
  if (args.empty()) return UsageError{kFileUsage};
  if (args.size() >= 3 && args[0] == "default-handlers") {
    if (args[1] == "get") {
      return DefaultHandlers{.mode = Mode::Get, .extensions = {args.begin() + 2, args.end()}};
    }
    if (args[1] == "set" && args.size() >= 4) {
      return DefaultHandlers{
          .mode = Mode::Set, .bundleId = args[2], .extensions = {args.begin() + 3, args.end()}};
    }
    return UsageError{kDefaultHandlersUsage};
  }
  return ListApplications{args[0]};
}

std::vector<AppInfo> ApplicationsForFile(Workspace& ws, const std::string& path) {
  std::vector<AppInfo> apps;
  auto found = ws.ApplicationsToOpen(path);
  if (!found) return apps;
  std::set<std::string> seen;
  for (const ApplicationRef& app : *found) {
    if (app.bundleId.empty() || !seen.insert(app.bundleId).second) continue;
    apps.push_back({.bundleId = app.bundleId,
                    .appPath = app.path,
                    .displayName = base::ReplaceAll(ws.DisplayName(app.path), ".app", ""),
                    .iconBase64 = ws.PngBase64Icon(app.path)});
    if (apps.size() == kMaxApplications) break;
  }
  return apps;
}

std::optional<std::vector<HandlerErrorDetail>> handlerErrorDetails(const SystemError* error) {
  if (!error) return std::nullopt;
  std::vector<HandlerErrorDetail> details;
  for (const SystemError* e = error; e && details.size() < kMaxErrorDetails; e = e->underlying.get()) {
    details.push_back(detailOf(*e));
  }
  return details;
}

int32_t StatusOf(int64_t code) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(code, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

SetHandlerResult setDefaultHandler(Workspace& ws, const base::Clock& clock, const ApplicationRef& app,
                                   const std::string& contentType) {
  // Shared with the completion, which may still come after a time-out has given up on it.
  auto completion = std::make_shared<SetCompletion>();
  ws.SetDefaultApplication(app, contentType, [completion](std::optional<SystemError> error) {
    std::lock_guard lock(completion->mu);
    if (completion->done) return;
    completion->error = std::move(error);
    completion->done = true;
  });
  const base::Time deadline = clock.Now() + kSetTimeout;
  std::optional<SystemError> error;
  for (;;) {
    {
      std::lock_guard lock(completion->mu);
      if (completion->done) {
        error = std::move(completion->error);
        break;
      }
    }
    const base::Time now = clock.Now();
    if (now >= deadline) {
      return {.status = kStatusTimedOut,
              .errorDomain = std::string(kStatusDomain),
              .errorMessage = std::string(kTimedOutMessage)};
    }
    ws.RunLoopStep(std::min<base::Duration>(kRunLoopStep, deadline - now));
  }
  if (!error) return {};
  return {.status = StatusOf(error->code),
          .errorDomain = error->domain,
          .errorMessage = CutGraphemes(error->description, kTextGraphemes),
          .errorDetails = handlerErrorDetails(&*error)};
}

std::string writeDefaultHandlerResults(Workspace& ws, const base::Clock& clock,
                                       const DefaultHandlers& command) {
  const bool set = command.mode == Mode::Set;
  std::optional<ApplicationRef> app;
  if (set) app = ws.ApplicationFor(command.bundleId);
  std::vector<DefaultHandlerInfo> entries;
  for (const std::string& given : command.extensions) {
    auto extension = normalizedExtension(given);
    if (!extension) continue;
    auto type = ws.ContentType(*extension);
    if (!type) continue;
    const base::Duration t0 = ws.Uptime();
    SetHandlerResult result;
    if (set) {
      if (app) {
        result = setDefaultHandler(ws, clock, *app, *type);
      } else {
        result = {.status = kStatusApplicationNotFound,
                  .errorDomain = std::string(kStatusDomain),
                  .errorMessage = std::string(kNotFoundMessage) + command.bundleId};
      }
    }
    DefaultHandlerInfo entry{
        .extensionName = "." + *extension, .handlerId = ws.DefaultHandler(*type), .contentType = *type};
    if (set) {
      entry.setStatus = result.status;
      if (app) entry.applicationPath = app->path;
      entry.errorDomain = std::move(result.errorDomain);
      entry.errorMessage = std::move(result.errorMessage);
      entry.errorDetails = std::move(result.errorDetails);
      entry.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(ws.Uptime() - t0).count();
    }
    entries.push_back(std::move(entry));
  }
  return asJSONLine(entries);
}

Outcome RunProgram(std::span<const std::string> args, Workspace& ws, const base::Clock& clock) {
  const Command command = ParseCommandLine(args);
  if (const auto* usage = std::get_if<UsageError>(&command)) {
    return {.exitCode = 1, .err = std::string(usage->text) + "\n"};
  }
  if (const auto* handlers = std::get_if<DefaultHandlers>(&command)) {
    return {.out = writeDefaultHandlerResults(ws, clock, *handlers)};
  }
  return {.out = asJSONLine(ApplicationsForFile(ws, std::get<ListApplications>(command).path))};
}

}  // namespace helpers::defaultapp_helper
