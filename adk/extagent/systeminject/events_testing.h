// Stored-event fixtures for tests: each line is an event type and its stored JSON body, decoded the
// way a session's history is read back, so a fixture holds exactly what a store holds.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "adk/extagent/common/hidden_context.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace adk::extagent::systeminject::testing {

using StoredEvent = std::pair<std::string, std::string>;

inline common::EventList StoredEvents(const std::vector<StoredEvent>& lines) {
  common::EventList out;
  for (const auto& [type, body] : lines) {
    if (type == "user.input") {
      // A user input is kept as its bytes, whatever they are (an environment context is no JSON).
      out.push_back(std::make_shared<rer_over::ollmagent::agui::v3::UserInput>(body));
      continue;
    }
    auto ev = rer_over::ollmagent::agui::v3::DecodeEvent(type, body);
    EXPECT_TRUE(ev.has_value()) << type << " " << body << ": " << (ev ? "" : ev.error().Text());
    if (ev) out.push_back(*ev);
  }
  return out;
}

// Short forms of the stored events the fixtures use most.
inline StoredEvent Input(const std::string& json) { return {"user.input", json}; }
inline StoredEvent Start(const std::string& type, const std::string& id, const std::string& payload = "") {
  std::string body = R"({"type":")" + type + R"(","id":")" + id + R"(","parent_id":"","group_id":"")";
  if (!payload.empty()) body += R"(,"payload":)" + payload;
  return {"component.start", body + "}"};
}
inline StoredEvent End(const std::string& type, const std::string& id, const std::string& fullContent = "") {
  std::string body = R"({"type":")" + type + R"(","id":")" + id + R"(","parent_id":"","group_id":"")";
  if (!fullContent.empty()) body += R"(,"full_content":)" + fullContent;
  return {"component.end", body + "}"};
}
// Hidden is a "c_custom" end of a run holding a hidden context message of the kind.
inline StoredEvent Hidden(const std::string& id, const std::string& kind, const std::string& contextJSON,
                          const std::string& run = "", const std::string& group = "") {
  return {"component.end", R"({"type":"c_custom","id":")" + id + R"(","parent_id":")" + run + R"(","group_id":")" +
                               group + R"(","full_content":{"type":")" + kind + R"(","context":)" + contextJSON +
                               "}}"};
}

}  // namespace adk::extagent::systeminject::testing
