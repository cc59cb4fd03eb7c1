#include "rer-over/qvoclients/publicapi/message_item.h"

#include "base/json.h"

namespace rer_over::qvoclients::publicapi {

namespace {

void appendRawOrNull(std::string& out, std::string_view raw) {
  if (base::json::AppendCompact(out, raw)) out += "null";
}

}  // namespace

std::string MarshalMessageItem(const MessageItem& item) {
  std::string out = "{\"event\":";
  base::json::AppendString(out, item.Event);
  out += ",\"group_id\":";
  base::json::AppendString(out, item.GroupID);
  out += ",\"data\":";
  appendRawOrNull(out, item.Data);
  out += ",\"message_id\":";
  base::json::AppendString(out, item.MessageID);
  out += ",\"message_status\":";
  out += std::to_string(item.MessageStatus);
  out += ",\"create_time\":";
  out += std::to_string(item.CreateTime);
  if (!item.Extra.empty()) {
    out += ",\"extra\":";
    appendRawOrNull(out, item.Extra);
  }
  out += '}';
  return out;
}

}  // namespace rer_over::qvoclients::publicapi
