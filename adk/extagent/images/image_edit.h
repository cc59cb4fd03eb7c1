// Showing the results of a canvas image edit: when the edit script run by a shell command reports
// a finished task, its images are looked up through the host and shown once per task as a
// "c_image_edit_result" component.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/shared_state.h"
#include "adk/runtime/desktop/host.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace adk::extagent::common {

// The resolver of image-edit tasks and its records are the host's (adk/runtime/desktop).
using runtime::desktop::ErrImageEditTaskNoImages;
using runtime::desktop::ErrImageEditTaskNotDeliverable;
using runtime::desktop::ImageEditDelivery;
using runtime::desktop::ImageEditImage;
using runtime::desktop::ImageEditTaskResolver;

inline constexpr std::string_view ImageEditResultComponentType = "c_image_edit_result";
inline constexpr std::string_view ImageCanvasSchema = "image-canvas/v1";

using EmitFunc = std::function<void(std::shared_ptr<const rer_over::ollmagent::agui::v3::Event>)>;
using IDFunc = std::function<std::string()>;

// SucceededTaskIDs reads a command's standard output: exactly one "image-canvas/v1" envelope that
// reports ok and a succeeded task with a canonical decimal id gives that id; anything else none.
std::vector<std::string> SucceededTaskIDs(std::string_view stdoutText);

// EmitImageEditResults resolves each succeeded task (8 s at most, timed by clock) and emits a
// start and an end component for it, at most once per task and agent instance when a state is
// given. Problems are logged and skip the task; the count of emitted tasks is returned.
int EmitImageEditResults(const base::Context& ctx, const EmitFunc& emit, const IDFunc& id,
                         const std::string& parentID, ImageEditTaskResolver* resolver, SharedState* state,
                         std::string_view stdoutText, const base::Clock& clock = base::RealClock());

}  // namespace adk::extagent::common
