// The GenAI metrics a tracer may record: the base label set a tracer holds, and the recorder and
// chat-round tracker it carries as slots. No tracer in this program is given a recorder.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace unified_tracing::sdk::meter {

// Labels are the metric labels a tracer holds as defaults and each chat or tool span merges with
// its own values.
struct Labels {
  std::string Model;
  std::string Agent;
  std::string Service;
  std::string Environment;
  std::map<std::string, std::string> Extra;
  friend bool operator==(const Labels&, const Labels&) = default;
};

// Recorder records GenAI events as labelled metrics.
class Recorder {
 public:
  virtual ~Recorder() = default;
};
using RecorderPtr = std::shared_ptr<Recorder>;

// ChatRoundTracker counts the chat rounds of a conversation.
class ChatRoundTracker {
 public:
  virtual ~ChatRoundTracker() = default;
};
using ChatRoundTrackerPtr = std::shared_ptr<ChatRoundTracker>;

}  // namespace unified_tracing::sdk::meter
