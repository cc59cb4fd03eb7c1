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
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace adk::extagent::common {

// The resolver's refusals: a task not (yet) succeeded, and a succeeded task without images.
extern const base::Error ErrImageEditTaskNotDeliverable;  // "image edit task is not deliverable"
extern const base::Error ErrImageEditTaskNoImages;        // "image edit task has no deliverable images"

inline constexpr std::string_view ImageEditResultComponentType = "c_image_edit_result";
inline constexpr std::string_view ImageCanvasSchema = "image-canvas/v1";

struct ImageEditImage {
  std::string URL;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Format;
  bool HasAlpha = false;
};

struct ImageEditDelivery {
  std::string TaskID;
  std::string Operation;
  std::string Source;  // omitted from JSON when empty
  std::vector<ImageEditImage> Images;
};

// ImageEditTaskResolver looks up a task's deliverable images; no delivery and no error is allowed.
class ImageEditTaskResolver {
 public:
  virtual ~ImageEditTaskResolver() = default;
  virtual base::Result<std::optional<ImageEditDelivery>> ResolveImageEditTask(const base::Context& ctx,
                                                                              const std::string& taskID) = 0;
};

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
