#include "quillo/protocol/server_requests.h"

#include <array>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/strings.h"

namespace quillo::protocol {
namespace {

constexpr std::array<std::string_view, 4> kTimerActions = {"add", "list", "delete", "update"};
constexpr std::array<std::string_view, 5> kConnectorActions = {"add", "get", "list", "remove", "update"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  for (auto e : set) {
    if (e == s) return true;
  }
  return false;
}

// copyPayload returns an independent copy of a payload. A document copy keeps every number
// exactly as held (64-bit integers included), unlike a round trip through double-precision.
base::Result<nlohmann::json> copyPayload(const nlohmann::json& payload) {
  if (base::Error err = codec::CheckDocument(payload)) return std::unexpected(err);
  return payload;
}

}  // namespace

FreeFormObject::FreeFormObject() : Payload(nlohmann::json::object()) {}

base::Result<std::string> FreeFormObject::MarshalJSON() const { return Marshal(*Payload); }

base::Error FreeFormObject::UnmarshalJSON(std::string_view data) {
  auto doc = base::json::Parse(data);
  if (!doc) return doc.error();
  if (doc->is_null()) {
    Payload = nlohmann::json::object();
    return {};
  }
  if (!doc->is_object()) {
    return base::New(base::json::MismatchText("", "object", base::json::KindName(data)));
  }
  Payload = std::move(*doc);
  return {};
}

base::Result<TimerTaskRequest> NewTimerTaskRequest(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::unexpected(base::New("timer_task payload is required"));
  const auto* it = base::json::FindMember(payload, "action");
  if (!it || !it->is_string()) {
    return std::unexpected(base::New("timer_task action must be a string"));
  }
  const std::string action = base::ToLower(base::TrimSpace(it->get_ref<const std::string&>()));
  if (!oneOf(kTimerActions, action)) {
    return std::unexpected(base::Errorf("unsupported timer_task action %q", action));
  }
  auto copy = copyPayload(payload);
  if (!copy) return std::unexpected(base::Errorf("marshal timer_task payload: %w", copy.error()));
  TimerTaskRequest out;
  out.Payload = std::move(*copy);
  (*out.Payload)["action"] = action;
  return out;
}

base::Result<TimerTaskRequest> TimerTaskRequest::Clone() const { return NewTimerTaskRequest(*Payload); }

base::Result<ConnectorManageRequest> NewConnectorManageRequest(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::unexpected(base::New("connector_manage payload is required"));
  auto copy = copyPayload(payload);
  if (!copy) return std::unexpected(base::Errorf("marshal connector_manage payload: %w", copy.error()));
  const std::string received = base::json::TextMember(*copy, "action");
  const std::string action = base::ToLower(base::TrimSpace(received));
  if (!oneOf(kConnectorActions, action)) {
    return std::unexpected(base::Errorf("unsupported connector_manage action %q", received));
  }
  ConnectorManageRequest out;
  out.Payload = std::move(*copy);
  (*out.Payload)["action"] = action;
  return out;
}

}  // namespace quillo::protocol
