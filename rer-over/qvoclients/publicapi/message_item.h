// The assistant's public-API client (backend service clients, subsystem 24) will live here. For now
// this package declares only what the rollout store needs of it: MessageItem, one message of a
// message group as the public API exchanges it, and its JSON form.
#pragma once

#include <cstdint>
#include <string>

namespace rer_over::qvoclients::publicapi {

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
};

// MarshalMessageItem writes the item as one compact JSON object with the keys in the order above,
// strings and raw values escaped as the peers' encoder does. A Data or Extra that is not one JSON
// value is written as null.
std::string MarshalMessageItem(const MessageItem& item);

}  // namespace rer_over::qvoclients::publicapi
