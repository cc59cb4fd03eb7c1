// A session's message groups as the backend archives them, and the calls that read, write and
// report them: the interfaces the conversation store reaches the backend through.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/core/serverapi/execution.h"

namespace quillo::core::serverapi {

// ArchiveEvent is one stored event of a message group.
struct ArchiveEvent {
  std::string Event;      // event type
  std::string GroupID;    // decimal
  std::string MessageID;  // decimal
  int8_t MessageStatus = 0;  // 1: deleted
  std::string Data;          // raw JSON
  base::Time CreatedAt{};
};

struct MessageGroup {
  std::string GroupID;  // decimal
  std::vector<ArchiveEvent> Events;
};

// MessageGroupPageQuery: Limit groups per page; Cursor empty for the newest page, else a group id
// (only groups with smaller ids, newest first).
struct MessageGroupPageQuery {
  int Limit = 0;
  std::string Cursor;
};

struct MessageGroupPage {
  std::vector<MessageGroup> Groups;
  int64_t Total = 0;  // groups the session has in the cloud
  std::string NextCursor;
  bool HasMore = false;
  std::string Revision;
};

struct ContinuationGroupResult {
  std::string Status;
  std::vector<MessageGroup> Groups;
  std::string Revision;
};

// CloudGroupAPI reads and writes a session's message groups.
class CloudGroupAPI {
 public:
  virtual ~CloudGroupAPI() = default;
  virtual base::Result<ContinuationGroupResult> ReadContinuationGroups(const base::Context& ctx,
                                                                       const std::string& sessionID,
                                                                       const std::string& revision) = 0;
  virtual base::Result<MessageGroupPage> ReadMessageGroupPage(const base::Context& ctx, const std::string& sessionID,
                                                              const MessageGroupPageQuery& q) = 0;
  virtual base::Error UploadMessageGroup(const base::Context& ctx, const std::string& sessionID,
                                         const std::string& groupID, const std::vector<ArchiveEvent>& events) = 0;
};

// ExecutionAPI reports a run's execution status to the backend.
class ExecutionAPI {
 public:
  virtual ~ExecutionAPI() = default;
  // ReportExecutionFinished validates the outcome, sends it and returns the backend's
  // confirm-failed flag.
  virtual base::Result<bool> ReportExecutionFinished(const base::Context& ctx, const std::string& sessionID,
                                                     const std::string& groupID,
                                                     const RunTerminalOutcome& outcome) = 0;
  virtual base::Error ReportExecutionRunning(const base::Context& ctx, const std::string& sessionID,
                                             const std::string& groupID) = 0;
};

}  // namespace quillo::core::serverapi
