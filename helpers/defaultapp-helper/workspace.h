// What defaultapp-helper asks of the system: the applications that open a file, the content type of
// a filename extension and its default application, and setting that default. One layer per
// platform implements it (linux/ over GIO and the XDG desktop entries; mac/ over AppKit's
// workspace), each with its NewSystemWorkspace.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace helpers::defaultapp_helper {

// ApplicationRef is one installed application: where it lies and its identifier (the bundle id on
// macOS, the desktop id on Linux; empty when the application has none).
struct ApplicationRef {
  std::string path;
  std::string bundleId;
};

// SystemError is an error the system answered a set with, and the errors underneath it.
struct SystemError {
  std::string domain;
  int64_t code = 0;
  std::string description;
  std::optional<std::string> failureReason;
  std::shared_ptr<const SystemError> underlying;
};

class Workspace {
 public:
  virtual ~Workspace() = default;

  // ApplicationsToOpen lists the applications that can open the file at path, in the system's
  // order, copies and all; none when the system offers no such listing. A path that names nothing
  // has no applications.
  virtual std::optional<std::vector<ApplicationRef>> ApplicationsToOpen(const std::string& path) = 0;
  // DisplayName is the name the system shows for the application at path.
  virtual std::string DisplayName(const std::string& appPath) = 0;
  // PngBase64Icon is the application's icon drawn into 64 x 64 pixels, as Base64 of its PNG; none
  // when no icon can be made.
  virtual std::optional<std::string> PngBase64Icon(const std::string& appPath) = 0;

  // ContentType is the identifier of the content type of a filename extension (normalised, without
  // the full stop); none when the system knows no type for it.
  virtual std::optional<std::string> ContentType(std::string_view extension) = 0;
  // DefaultHandler is the identifier of the application that now opens the content type.
  virtual std::optional<std::string> DefaultHandler(const std::string& contentType) = 0;
  // ApplicationFor finds the application with an identifier.
  virtual std::optional<ApplicationRef> ApplicationFor(const std::string& bundleId) = 0;
  // SetDefaultApplication makes app the default for the content type and then calls done, once,
  // with the error the system answered (none on success), on any thread.
  virtual void SetDefaultApplication(const ApplicationRef& app, const std::string& contentType,
                                     std::function<void(std::optional<SystemError>)> done) = 0;
  // RunLoopStep lets the system deliver what it has for this thread, for at most `most`.
  virtual void RunLoopStep(base::Duration most) = 0;
  // Uptime is the time since the system started (it never jumps).
  virtual base::Duration Uptime() = 0;
};

}  // namespace helpers::defaultapp_helper
