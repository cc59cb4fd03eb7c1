// project/version/preview: a preview of a local web project, as it is now (a current preview) or
// at one saved version (a version preview, named by its commit). A plain HTML page of the current
// project is answered directly; everything else is built by the web-builder skill's tool, run under
// the configured Python with the project as its working folder, at most five minutes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "quillo/core/dispatch/dispatch.h"
#include "quillo/core/methods/projects/binding.h"
#include "quillo/protocol/methods.h"

namespace quillo::core::methods::projects {

// PreviewSettings are the processor's, fixed at start-up.
struct PreviewSettings {
  std::string Python;  // sandbox.python_executable_path
  std::string Node;    // sandbox.node_path
  std::string Region;  // backend_api.x_cc_region, trimmed
};

// Services are what the preview uses.
struct Services {
  // Admit lends the bound account's persistence for the request, or answers the refusal; empty:
  // admitted.
  dispatch::Admit Admit;
  // SessionCredential is the current session credential's value ("" without one).
  std::function<std::string()> SessionCredential;
  // Apps is the backend's app look-up; null: the backend offers none.
  std::shared_ptr<serverapi::AppReader> Apps;
  PreviewSettings Settings;
  // BuiltinSkillsDir is the folder of the built-in skills; empty: the one beside the executable.
  std::function<std::string()> BuiltinSkillsDir;
  // Environ is the server's environment, in its order; empty: the process's own.
  std::function<std::vector<std::string>()> Environ;
  bindingFiles Files = osBindingFiles();
  base::Duration RunLimit = std::chrono::minutes(5);
  // OutputWait bounds the wait for the tool's output streams once it has ended.
  base::Duration OutputWait = std::chrono::seconds(3);
};

// Register adds project/version/preview to the table. The processor runs it under the context the
// preview lifecycle hands out.
base::Error Register(dispatch::Table& table, Services svc);

// The preview's own steps, for its tests.

// projectVersionOutput keeps the first MaxBytes written to it and drops the rest, never failing.
class projectVersionOutput {
 public:
  static constexpr size_t MaxBytes = 1 << 20;
  void Write(std::string_view data);
  const std::string& Bytes() const { return buf_; }

 private:
  std::string buf_;
};

// handleProjectVersion serves one request.
void handleProjectVersion(const base::Context& ctx, const Services& svc, const dispatch::Request& req,
                          dispatch::Responder rsp);
// sendProjectVersionError answers a preview error with its detail.
void sendProjectVersionError(dispatch::Responder& rsp, protocol::ProjectVersionErrorDetail detail);
// legacyProjectVersionPreview is the direct page of a current preview, when there is one.
std::optional<protocol::ProjectVersionResult> legacyProjectVersionPreview(const std::string& root,
                                                                          const std::string& appID,
                                                                          const std::string& filePath,
                                                                          const std::string& entry);
// projectVersionEnvironment and projectVersionNodeEnvironment make the tool's environment.
std::vector<std::string> projectVersionEnvironment(std::vector<std::string> env, const std::string& credential,
                                                   const std::string& region);
std::vector<std::string> projectVersionNodeEnvironment(std::vector<std::string> env, const std::string& node);

// projectVersionStartup is the start-up program the interpreter runs the tool with.
extern const std::string_view projectVersionStartup;

}  // namespace quillo::core::methods::projects
