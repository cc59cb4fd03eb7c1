// Stored agent-UI events for the benchmarks of history rebuilding and compiling: an event read back
// from its stored type and body, and the body of a component event.
#pragma once

#include <memory>
#include <string>

#include "rer-over/ollmagent/agui/v3/events.h"

namespace benchevents {

inline std::shared_ptr<const rer_over::ollmagent::agui::v3::Event> stored(const char* type, const std::string& body) {
  return rer_over::ollmagent::agui::v3::DecodeEvent(type, body).value();
}

// component is the body of a component event of the type with one member (payload or full content).
inline std::string component(const std::string& type, const std::string& id, const std::string& member,
                             const std::string& value) {
  return R"({"type":")" + type + R"(","id":")" + id + R"(","parent_id":"r","group_id":"g",")" + member + R"(":)" +
         value + "}";
}

}  // namespace benchevents
