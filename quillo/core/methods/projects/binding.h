// The binding of a local web project to its cloud app: ".web_builder/project.json" in the project
// names the app, once written never replaced by the server; an older managed app is named by
// ".quillo/app.json". An unbound project is bound after the backend confirms that the app exists.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "quillo/core/serverapi/app_reader.h"

namespace quillo::core::methods::projects {

// The codes of a preview's failures that the binding raises.
inline constexpr std::string_view CodeProjectAppMismatch = "PROJECT_APP_MISMATCH";
inline constexpr std::string_view CodeInvalidPreviewPath = "INVALID_PREVIEW_PATH";
inline constexpr std::string_view CodeProjectBindingWriteFailed = "PROJECT_BINDING_WRITE_FAILED";
inline constexpr std::string_view CodeProjectBindingLookupUnavailable = "PROJECT_BINDING_LOOKUP_UNAVAILABLE";

// projectBindingError is a binding failure; its text is its code.
class projectBindingError : public base::ErrorValue {
 public:
  explicit projectBindingError(std::string_view code) : code_(code) {}
  const std::string& code() const { return code_; }
  std::string Text() const override { return code_; }
  std::string TypeName() const override { return "projects.projectBindingError"; }

 private:
  std::string code_;
};
base::Error newProjectBindingError(std::string_view code);

// bindingFiles are the file steps of writing a binding, replaced by tests to fail one of them.
struct bindingFiles {
  std::function<base::Error(const std::string& dir, mode_t mode)> MkdirAll;
  // CreateStaging makes a new owner-only file in dir named ".project-<random>.tmp"; its path.
  std::function<base::Result<std::string>(const std::string& dir)> CreateStaging;
  // WriteSynced writes data to the file, flushes it to stable storage and closes it.
  std::function<base::Error(const std::string& path, std::string_view data)> WriteSynced;
  // Link makes to a hard link to from; it fails when to exists.
  std::function<base::Error(const std::string& from, const std::string& to)> Link;
};
// osBindingFiles are the operating system's.
bindingFiles osBindingFiles();

// BindingServices are what ensureProjectAppBinding uses.
struct BindingServices {
  // Apps looks the app up at the backend; null: the backend offers no look-up.
  std::shared_ptr<serverapi::AppReader> Apps;
  bindingFiles Files = osBindingFiles();
};

// ensureProjectAppBinding makes sure the project at root (a real path) is bound to appID. Errors:
// a projectBindingError with its code, or the look-up's or ctx's own error.
base::Error ensureProjectAppBinding(const base::Context& ctx, const BindingServices& svc, const std::string& root,
                                    const std::string& appID);
// legacyProjectAppMatches: the project's binding file names appID, or, without one, its marker file
// names it as a managed app.
bool legacyProjectAppMatches(const std::string& root, const std::string& appID);
// projectPathWithin: path lies lexically inside root (root itself included).
bool projectPathWithin(std::string_view root, std::string_view path);

}  // namespace quillo::core::methods::projects
