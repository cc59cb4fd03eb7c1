// Small services beside the run path: the canvas image-edit context file of a run's workspace and
// the session's host environment context.
#pragma once

#include "adk/extagent/common/user_input.h"

#include <optional>
#include <string>
#include <string_view>

#include "adk/quillo-harness/agents/quilloperch/common/environment.h"
#include "base/clock.h"
#include "base/error.h"
#include "quillo/core/sessions/run_config.h"

namespace quillo::core::runs {

// CanvasImageEditContextPath is where a workspace keeps the canvas image the user is editing.
std::string CanvasImageEditContextPath(std::string_view workspaceDir);

// WriteCanvasImageEditContext writes the agent input's canvas_image_edit object, as it arrived
// (trimmed), to <workspace>/.quillo/canvas/image_edit_context.json (directory 0700, file 0600) and
// returns the path; an input without one (or with null) removes the file and writes nothing. A
// blank workspace leaves the file system alone. The stale file is removed on every path.
base::Result<std::string> WriteCanvasImageEditContext(std::string_view workspaceDir, std::string_view payload);
// WriteCanvasImageEditContextOf does it for a decoded turn: canvas_image_edit as the turn's JSON
// holds it.
base::Result<std::string> WriteCanvasImageEditContextOf(std::string_view workspaceDir,
                                                        const adk::extagent::common::Turn& turn);
// removeStaleCanvasContext deletes the file; a missing file is no error.
base::Error removeStaleCanvasContext(const std::string& path);
// extractCanvasImageEdit: the trimmed canvas_image_edit object, nothing when there is none, or
// "canvas_image_edit must be a JSON object: ..." for another kind of value.
base::Result<std::optional<std::string>> extractCanvasImageEdit(std::string_view payload);

// prepareSessionEnvironment fills EnvironmentContext for the date of now (in its own time zone) and
// the operating system, and clears InjectEnvironmentContext.
sessions::SessionRunConfig prepareSessionEnvironment(base::Time now, std::string_view osName,
                                                     sessions::SessionRunConfig cfg);
// projectConfigFromSession: the project, leaving out every workspace but the cwd one whose path no
// longer exists.
std::optional<adk::quillo_harness::agents::quilloperch::common::ProjectConfig> projectConfigFromSession(
    const std::optional<sessions::SessionProject>& project);

}  // namespace quillo::core::runs
