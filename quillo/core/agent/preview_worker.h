// The session's file previews as the operator sees them: the preview worker over a dedicated,
// managed-only pair of Python workers, and the renderer (the sandbox's preview Render).
#pragma once

#include <memory>

#include "quillo/core/agent/local_operator.h"

namespace quillo::core::agent {

// NewSessionPreviewWorker makes the session's preview worker: each executor it needs is a new
// pair of Python workers of the setup, of which only the managed one runs. Nothing starts before
// the first preview.
std::shared_ptr<PreviewWorker> NewSessionPreviewWorker(const runs::PythonExecutorSetup& setup);

// SandboxPreviewRenderer renders with the sandbox's preview Render, the operator's options
// mapped onto its page and image options.
PreviewRenderer SandboxPreviewRenderer();

}  // namespace quillo::core::agent
