#include "quillo/protocol/methods.h"

#include "base/fmt.h"
#include "base/strings.h"

namespace quillo::protocol {
namespace {

// editedCanvasProbe takes edited_canvas out of an agent input without decoding the rest.
struct editedCanvasProbe {
  std::string EditedCanvas;
  static constexpr std::string_view kRecordName = "editedCanvasProbe";
  static constexpr std::string_view kRecordPackage = "protocol";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("edited_canvas", s.EditedCanvas, Raw);
  }
};

}  // namespace

base::Result<std::vector<EditedCanvasFile>> ParseEditedCanvasFiles(std::string_view agent_input) {
  editedCanvasProbe probe;
  if (base::Error err = Unmarshal(agent_input, probe)) {
    return std::unexpected(base::Errorf("decode agent_input: %w", err));
  }
  const std::string_view raw = base::TrimSpace(probe.EditedCanvas);
  if (raw.empty() || raw == "null") return std::vector<EditedCanvasFile>{};
  std::vector<EditedCanvasFile> files;
  if (base::Error err = UnmarshalValue(raw, files)) {
    return std::unexpected(base::Errorf("agent_input.edited_canvas must be an array: %w", err));
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (base::TrimSpace(files[i].FileRef).empty()) {
      return std::unexpected(
          base::Errorf("agent_input.edited_canvas[%d].file_ref must be a non-empty string", i));
    }
  }
  return files;
}

}  // namespace quillo::protocol
