// Agent-UI events (version 3): what a run shows to the user, one record per event kind. Each
// event names its type and writes its JSON body; creation times are stamped by the run engine and
// are never part of the body.
//
// Only the user-input and steering kinds live here so far; the other kinds join them with the
// agent runtime.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace rer_over::ollmagent::agui::v3 {

class Event {
 public:
  virtual ~Event() = default;
  // EventType is the event's type string ("user.input", "steer.accepted", ...).
  virtual std::string EventType() const = 0;
  // MarshalJSON writes the event's body: one JSON object.
  virtual base::Result<std::string> MarshalJSON() const = 0;
};

// UserInput is the user's input for a run: one JSON object held as its bytes, written as it
// stands and never re-encoded.
struct UserInput : Event {
  std::string JSON;

  UserInput() = default;
  explicit UserInput(std::string json) : JSON(std::move(json)) {}
  std::string EventType() const override { return "user.input"; }
  base::Result<std::string> MarshalJSON() const override;
};

// SteerAccepted: a steering message was accepted into the running run.
struct SteerAccepted : Event {
  int64_t CreateTime = 0;  // never written
  std::string SteerID;     // steer_id
  std::string RunID;       // run_id
  std::string GroupID;     // group_id
  std::string AgentInput;  // agent_input: the accepted input, embedded as JSON (empty: null)

  std::string EventType() const override { return "steer.accepted"; }
  base::Result<std::string> MarshalJSON() const override;
};

// SteerConsumed: the run took the steering message into a turn.
struct SteerConsumed : Event {
  int64_t CreateTime = 0;
  std::string SteerID;
  std::string RunID;
  std::string GroupID;

  std::string EventType() const override { return "steer.consumed"; }
  base::Result<std::string> MarshalJSON() const override;
};

// SteerFailed: the steering message could not be delivered to the run.
struct SteerFailed : Event {
  int64_t CreateTime = 0;
  std::string SteerID;
  std::string RunID;
  std::string GroupID;

  std::string EventType() const override { return "steer.failed"; }
  base::Result<std::string> MarshalJSON() const override;
};

}  // namespace rer_over::ollmagent::agui::v3
