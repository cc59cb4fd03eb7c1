// MessageItem, one message of a message group as the public API exchanges it, and its JSON form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_record.h"

namespace rer_over::qvoclients::publicapi {

// Decode errors name the package's records "publicapi.X".
constexpr std::string_view JSONRecordPackage(const void*) { return "publicapi"; }

// MessageItem is one message of a message group. Data and Extra hold raw JSON values; an empty
// Extra is left out of the JSON form.
struct MessageItem {
  std::string Event;         // "event"
  std::string GroupID;       // "group_id": the decimal group id
  std::string Data;          // "data": raw JSON
  std::string MessageID;     // "message_id": the decimal message id
  int8_t MessageStatus = 0;  // "message_status"
  int64_t CreateTime = 0;    // "create_time": Unix milliseconds
  std::string Extra;         // "extra": raw JSON, left out when empty

  friend bool operator==(const MessageItem&, const MessageItem&) = default;

  static constexpr std::string_view kRecordName = "MessageItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("event", s.Event);
    v("group_id", s.GroupID);
    v("data", s.Data, base::record::Raw);
    v("message_id", s.MessageID);
    v("message_status", s.MessageStatus);
    v("create_time", s.CreateTime);
    v("extra", s.Extra, base::record::Raw | base::record::OmitEmpty);
  }
};

// MarshalMessageItem writes the item as one compact JSON object with the keys in the order above,
// strings and raw values escaped as the peers' encoder does. A Data or Extra that is not one JSON
// value is written as null.
std::string MarshalMessageItem(const MessageItem& item);

}  // namespace rer_over::qvoclients::publicapi
