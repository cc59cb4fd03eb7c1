#include "quillo/core/sessions/history_display.h"

#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "quillo/internal/errors/errors.h"
#include "quillo/protocol/notifications.h"

namespace quillo::core::sessions {

namespace {

// memberText is the text of a top-level member of a JSON object: empty when absent or null,
// nullopt when the data is no object or the member is not text.
std::optional<std::string> memberText(std::string_view data, std::string_view key) {
  auto members = base::json::Members(base::TrimSpace(data));
  if (!members) return std::nullopt;
  std::string out;
  for (const auto& m : *members) {
    if (m.key != key || m.value == "null") continue;
    if (base::json::KindName(m.value) != "string") return std::nullopt;
    auto s = base::json::Unquote(m.value);
    if (!s) return std::nullopt;
    out = std::move(*s);
  }
  return out;
}

}  // namespace

int64_t recordCreateTime(const store::EventRecord& rec) {
  if (auto members = base::json::Members(base::TrimSpace(rec.Data))) {
    int64_t t = 0;
    for (const auto& m : *members) {
      if (m.key != "create_time") continue;
      auto v = base::ParseInt(m.value);
      if (v) t = *v;
    }
    if (t > 0) return t;
  }
  return rec.CreatedAt;
}

std::vector<store::EventRecord> historyRecordsForDisplay(std::string_view sessionID,
                                                         const std::vector<store::EventRecord>& records) {
  std::vector<store::EventRecord> out;
  out.reserve(records.size());
  for (const auto& rec : records) {
    std::optional<quillo::internal::errors::BusinessErrorData> data;
    std::string fallbackGroup;
    if (rec.EventType == "error") {
      auto decoded = quillo::internal::backendapi::UnmarshalBusinessErrorData(rec.Data);
      auto group = memberText(rec.Data, "group_id");
      if (decoded && group && quillo::internal::errors::ValidBusinessErrorData(*decoded)) {
        data = std::move(*decoded);
        fallbackGroup = std::move(*group);
      }
    } else if (rec.EventType == "force.stop") {
      auto code = memberText(rec.Data, "error_code");
      auto group = memberText(rec.Data, "group_id");
      const bool readable = memberText(rec.Data, "id") && memberText(rec.Data, "reason");
      if (readable && code && group && !code->empty()) {
        data = quillo::internal::errors::NewBusinessErrorData(*code);
        fallbackGroup = std::move(*group);
      }
    }
    if (!data) {
      out.push_back(rec);
      continue;
    }
    const std::string& runID = rec.GroupID.empty() ? fallbackGroup : rec.GroupID;
    auto note = protocol::NewRunErrorNotificationAt(sessionID, runID, recordCreateTime(rec), *data);
    if (!note) {
      out.push_back(rec);
      continue;
    }
    store::EventRecord shown = rec;
    shown.EventType = "error";
    shown.Data = note->Params;
    out.push_back(std::move(shown));
  }
  return out;
}

}  // namespace quillo::core::sessions
