// immemory/compact: compaction of a session's offline IM history into a summary, by the installed
// compactor over the account's conversation store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillo/core/dispatch/dispatch.h"
#include "quillo/protocol/methods.h"

namespace quillo::core::store {
class ConversationStore;
}

namespace quillo::core::methods::immemory {

// CompactRequest is one compaction as the compactor gets it: the session, its token threshold
// and the model that summarises.
struct CompactRequest {
  std::string SessionID;
  int64_t Threshold = 0;
  std::string Provider, ModelName, Endpoint, APIKey, ReasoningContentMode, APIFormat;
  std::optional<bool> Reasoning;
};

// CompactSettings are the server's IM-compaction policy: a threshold of at least 1 replaces the
// request's, and a provider with a model replaces the request's model.
struct CompactSettings {
  int64_t TokenThreshold = 0;
  std::string Provider;
  std::string Model;
};
// NewCompactRequest is the compaction a client's request asks for under the settings in force.
CompactRequest NewCompactRequest(const protocol::IMMemoryCompactRequest& req, const CompactSettings& settings);

struct CompactOutcome {
  bool Executed = false;
  int64_t OriginalTokens = 0;
  int64_t CompactedTokens = 0;
  std::string GroupID;
  std::vector<std::string> TokenUsageReports;  // encoded reports, in call order
};
// CompactHooks let a compactor give the request's admission back early and borrow the account's
// persistence again for work that outlives it.
struct CompactHooks {
  std::function<void()> Release;  // gives back the request's admission; at most once
  std::function<base::Result<std::function<void()>>()> AdmitDetached;
};
using CompactFunc = std::function<base::Result<CompactOutcome>(
    const base::Context&, const CompactRequest&, const CompactHooks&, std::shared_ptr<store::ConversationStore>)>;

// Services are what immemory/compact uses.
struct Services {
  // Admit lends the account's persistence for the request (the method's admission stage).
  dispatch::Admit Admit;
  // Borrow lends it without answering a refusal (for the compactor's detached work).
  std::function<dispatch::PersistenceAdmission()> Borrow;
  // CurrentStore is the store an admission without a binding works on; null when none.
  std::function<std::shared_ptr<store::ConversationStore>()> CurrentStore;
  // Readiness is the account's readiness, for the answer to a lost admission.
  std::function<std::string()> Readiness;
  // Request makes the compaction of a request under the server's compaction settings.
  std::function<CompactRequest(const protocol::IMMemoryCompactRequest&)> Request;
  // Compactor is the installed compactor; empty: histories within the threshold are counted,
  // larger ones refused.
  std::function<CompactFunc()> Compactor;
  // SendTokenUsage offers a token usage report of the compaction to the clients.
  std::function<base::Error(const std::string& sessionID, const std::string& groupID, const std::string& report)>
      SendTokenUsage;
};

// Register adds immemory/compact to table.
base::Error Register(dispatch::Table& table, Services svc);

}  // namespace quillo::core::methods::immemory
