#include "quillo/protocol/methods.h"

#include "base/fmt.h"
#include "base/strings.h"
#include "quillo/protocol/method_table.h"

namespace quillo::protocol {

// The records' methods are named in the table; the table is left out of methods.h, so that what
// includes the records does not build again for a new method.
std::string_view InitializeRequest::Method() { return MethodInitialize; }
std::string_view ConfigReadRequest::Method() { return MethodConfigRead; }
std::string_view ConfigWriteRequest::Method() { return MethodConfigWrite; }
std::string_view SessionListRequest::Method() { return MethodSessionList; }
std::string_view SessionReadRequest::Method() { return MethodSessionRead; }
std::string_view MessageListRequest::Method() { return MethodSessionMessages; }
std::string_view SessionPinRequest::Method() { return MethodSessionPin; }
std::string_view SessionDeleteRequest::Method() { return MethodSessionDelete; }
std::string_view SessionSubscribeRequest::Method() { return MethodSessionSubscribe; }
std::string_view SessionUnsubscribeRequest::Method() { return MethodSessionUnsubscribe; }
std::string_view RunInterruptRequest::Method() { return MethodRunInterrupt; }
std::string_view AccountLoginStartRequest::Method() { return MethodAccountLoginStart; }
std::string_view ConnectorCheckRequest::Method() { return MethodConnectorCheck; }
std::string_view IMMemoryCompactRequest::Method() { return MethodIMMemoryCompact; }
std::string_view MemoryImportCompleteRequest::Method() { return MethodMemoryImportComplete; }
std::string_view ProjectVersionPreviewRequest::Method() { return MethodProjectVersionPreview; }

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

// editedCanvasMismatch words a mismatch inside edited_canvas by its path in the member.
base::Error editedCanvasMismatch(const base::record::TypeMismatch& m) {
  return base::Errorf("agent_input.edited_canvas must be an array: %w",
                      base::New(base::json::MismatchText(m.Path(), m.Want(), m.Value())));
}

}  // namespace

base::Error CheckEditedCanvasFiles(const AgentInput& in, std::span<const base::Error> mismatches) {
  for (const base::Error& err : mismatches) {
    const auto* m = base::As<base::record::TypeMismatch>(err);
    if (m && (m->Path() == "edited_canvas" || m->Path().starts_with("edited_canvas["))) {
      return editedCanvasMismatch(*m);
    }
  }
  for (size_t i = 0; i < in.EditedCanvas.size(); ++i) {
    if (base::TrimSpace(in.EditedCanvas[i].FileRef).empty()) {
      return base::Errorf("agent_input.edited_canvas[%d].file_ref must be a non-empty string", i);
    }
  }
  return {};
}

base::Result<std::vector<EditedCanvasFile>> ParseEditedCanvasFiles(std::string_view agent_input) {
  editedCanvasProbe probe;
  if (base::Error err = Unmarshal(agent_input, probe)) {
    return std::unexpected(base::Errorf("decode agent_input: %w", err));
  }
  AgentInput in;
  std::vector<base::Error> mismatches;
  (void)Unmarshal(agent_input, in, {.Mismatches = &mismatches});  // the mismatches are checked below
  if (base::Error bad = CheckEditedCanvasFiles(in, mismatches)) return std::unexpected(bad);
  return in.EditedCanvas;
}

}  // namespace quillo::protocol
