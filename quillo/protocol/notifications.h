// Server notifications: their method names, records and the builders of run-scoped parameters.
// Every run-scoped notification carries run_id, group_id (both the run id) and create_time (Unix
// milliseconds) inside its params, and "run.start", "run.end" and "force.stop" also id, so the
// client can place it without any other context.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quillo/internal/errors/errors.h"
#include "quillo/protocol/codec.h"
#include "quillo/protocol/message.h"
#include "quillo/protocol/methods.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace quillo::protocol {

inline constexpr std::string_view MethodStreamStart = "stream.start";
inline constexpr std::string_view MethodStreamEnd = "stream.end";
inline constexpr std::string_view MethodError = "error";
inline constexpr std::string_view MethodSessionSubscriptionEvent = "session/subscription/event";
inline constexpr std::string_view MethodSessionSubscriptionEnd = "session/subscription/end";
inline constexpr std::string_view MethodAccountUpdated = "account/updated";
inline constexpr std::string_view MethodSessionTitleUpdated = "session/title_updated";
inline constexpr std::string_view MethodTokenUsageUpdated = "token_usage.updated";

using BusinessErrorData = internal::errors::BusinessErrorData;

}  // namespace quillo::protocol

template <>
struct base::record::RecordTraits<quillo::protocol::BusinessErrorData> {
  static constexpr std::string_view Name = "BusinessErrorData";
  static constexpr std::string_view TypeName = "errors.BusinessErrorData";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("v7code", s.V7Code);
    v("result", s.Result);
    v("msg", s.Msg);
    v("hint", s.Hint, base::record::OmitEmpty);
    v("detail", s.Detail, base::record::Raw | base::record::OmitEmpty);
  }
};

namespace quillo::protocol {

struct StreamStartNotification {
  std::string RunID;
  std::string GroupID;
  static constexpr std::string_view Method() { return MethodStreamStart; }
  static constexpr std::string_view kRecordName = "StreamStartNotification";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("run_id", s.RunID);
    v("group_id", s.GroupID);
  }
};

// ErrorEventData is the parameters of the "error" notification of a failed run.
struct ErrorEventData {
  std::string Code;  // "run_error" for run errors
  std::string Message;
  BusinessErrorData Details;
  static constexpr std::string_view kRecordName = "ErrorEventData";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("message", s.Message);
    v("details", s.Details);
  }
};

// The steering events as notifications: the agent-UI events with the method of their type.
struct SteerAcceptedEvent : rer_over::ollmagent::agui::v3::SteerAccepted {
  static constexpr std::string_view Method() { return "steer.accepted"; }
  base::Result<std::string> MarshalJSON() const override { return Marshal(*this); }
  static constexpr std::string_view kRecordName = "SteerAcceptedEvent";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("steer_id", s.SteerID);
    v("run_id", s.RunID);
    v("group_id", s.GroupID);
    v("agent_input", s.AgentInput, Raw);
  }
};

struct SteerConsumedEvent : rer_over::ollmagent::agui::v3::SteerConsumed {
  static constexpr std::string_view Method() { return "steer.consumed"; }
  base::Result<std::string> MarshalJSON() const override { return Marshal(*this); }
  static constexpr std::string_view kRecordName = "SteerConsumedEvent";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("steer_id", s.SteerID);
    v("run_id", s.RunID);
    v("group_id", s.GroupID);
  }
};

struct SteerFailedEvent : rer_over::ollmagent::agui::v3::SteerFailed {
  bool RetryAsNewRun = false;
  static constexpr std::string_view Method() { return "steer.failed"; }
  base::Result<std::string> MarshalJSON() const override { return Marshal(*this); }
  static constexpr std::string_view kRecordName = "SteerFailedEvent";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("steer_id", s.SteerID);
    v("run_id", s.RunID);
    v("group_id", s.GroupID);
    v("retry_as_new_run", s.RetryAsNewRun, OmitEmpty);
  }
};

struct SessionSubscriptionEventNotification {
  std::string SubscriptionID;
  std::string SessionID;
  std::string RunID;
  std::string Cursor;
  std::string Event;
  std::string Data;  // raw JSON
  int64_t CreateTime = 0;
  static constexpr std::string_view Method() { return MethodSessionSubscriptionEvent; }
  static constexpr std::string_view kRecordName = "SessionSubscriptionEventNotification";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("subscription_id", s.SubscriptionID);
    v("session_id", s.SessionID);
    v("run_id", s.RunID, OmitEmpty);
    v("cursor", s.Cursor);
    v("event", s.Event);
    v("data", s.Data, Raw);
    v("create_time", s.CreateTime, OmitEmpty);
  }
};

struct SessionSubscriptionEndNotification {
  std::string SubscriptionID;
  std::string SessionID;
  std::string RunID;
  std::string Reason;
  std::string LastCursor;
  static constexpr std::string_view Method() { return MethodSessionSubscriptionEnd; }
  static constexpr std::string_view kRecordName = "SessionSubscriptionEndNotification";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("subscription_id", s.SubscriptionID);
    v("session_id", s.SessionID);
    v("run_id", s.RunID, OmitEmpty);
    v("reason", s.Reason);
    v("last_cursor", s.LastCursor, OmitEmpty);
  }
};

struct AccountUpdatedNotification {
  bool LoggedIn = false;
  protocol::AuthMode AuthMode;
  std::string Source;
  static constexpr std::string_view Method() { return MethodAccountUpdated; }
  static constexpr std::string_view kRecordName = "AccountUpdatedNotification";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("logged_in", s.LoggedIn);
    v("auth_mode", s.AuthMode, OmitEmpty);
    v("source", s.Source);
  }
};

// NewNotificationFromAGUIEvent builds the notification of an agent-UI event; its method is the
// event's type. create_time is the given time when above zero, else the event body's own, else
// now. A user-input event contributes its JSON as it stands.
base::Result<JSONRPCMessage> NewNotificationFromAGUIEvent(std::string_view run_id,
                                                          const rer_over::ollmagent::agui::v3::Event* event,
                                                          int64_t create_time);
// NewSessionNotificationFromAGUIEvent is NewNotificationFromAGUIEvent followed by
// AttachSessionID(session_id), in one pass over the params.
base::Result<JSONRPCMessage> NewSessionNotificationFromAGUIEvent(std::string_view session_id, std::string_view run_id,
                                                                 const rer_over::ollmagent::agui::v3::Event* event,
                                                                 int64_t create_time);

// newRunScopedNotification shapes encoded parameters (one JSON object) into a run-scoped
// notification: members rewritten in ascending key order.
base::Result<JSONRPCMessage> newRunScopedNotification(std::string_view run_id, std::string_view method,
                                                      const base::Result<std::string>& params,
                                                      int64_t create_time);
base::Error refuseRunScopedError(std::string_view method);

// NewRunScopedNotification builds a run-scoped notification from any encodable parameters, with
// the record's own create_time or now. The method "error" is refused: run errors are built by
// NewRunErrorNotificationAt.
template <class T>
base::Result<JSONRPCMessage> NewRunScopedNotification(std::string_view run_id, std::string_view method,
                                                      const T& params) {
  if (base::Error err = refuseRunScopedError(method)) return std::unexpected(err);
  return newRunScopedNotification(run_id, method, Marshal(params), 0);
}

// NewStreamBoundaryNotification builds "stream.start" or "stream.end" for a run, stamped now.
base::Result<JSONRPCMessage> NewStreamBoundaryNotification(std::string_view run_id, std::string_view method);

// NewRunErrorNotificationAt builds the "error" notification of a failed run, routed to the
// session. create_time zero or less means now.
base::Result<JSONRPCMessage> NewRunErrorNotificationAt(std::string_view session_id, std::string_view run_id,
                                                       int64_t create_time, const BusinessErrorData& data);

// AttachSessionID sets session_id in the notification's params (replacing any). Nothing happens
// without a notification or with an empty id; on failure the params stay as they were.
base::Error AttachSessionID(JSONRPCMessage* msg, std::string_view session_id);

// AttachCreateTime sets create_time when the params lack it. Nothing happens without a
// notification, for a time of zero or less, or for empty or null params.
base::Error AttachCreateTime(JSONRPCMessage* msg, int64_t create_time);

// CreateTimeOf reads create_time from the params; zero when there is none or it cannot be read.
int64_t CreateTimeOf(const JSONRPCMessage* msg);

}  // namespace quillo::protocol
