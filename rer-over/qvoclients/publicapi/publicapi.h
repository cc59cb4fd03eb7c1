// The session message records of the public API, and the capability interfaces of what the app
// server uses of it: a session's message groups read and written, a group stored in the service's
// chunk storage or dropped, a run's execution status. The records mirror the service's JSON; the
// interfaces are split by capability so that a caller (or its fake) names only what it uses.
// Client (client.h) is the HTTP implementation of each, and of the whole API (api.h) too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "rer-over/qvoclients/credentials/credentials.h"
#include "rer-over/qvoclients/publicapi/message_item.h"

namespace rer_over::qvoclients::publicapi {

// PaginationOpts becomes the query of an events page: page_size when above 0, cursor when not empty.
struct PaginationOpts {
  int64_t PageSize = 0;
  std::string Cursor;
};

// GetSessionMessagesOpts becomes the query of a message archive read: mode ("all" for a full read)
// and exclude_group_id, each when not empty.
struct GetSessionMessagesOpts {
  std::string Mode;
  std::string ExcludeGroupID;
};

// EventItem is one event of the events listing; Data is raw JSON.
struct EventItem {
  std::string Event;
  std::string Data;
  std::string CommentStatus;  // left out when empty
  int64_t CreateTime = 0;     // left out when 0

  static constexpr std::string_view kRecordName = "EventItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("event", s.Event);
    v("data", s.Data, base::record::Raw);
    v("comment_status", s.CommentStatus, base::record::OmitEmpty);
    v("create_time", s.CreateTime, base::record::OmitEmpty);
  }
};

struct EventListResp {
  std::vector<EventItem> List;
  int64_t Total = 0;
  std::string NextCursor;
  bool HasMore = false;

  static constexpr std::string_view kRecordName = "EventListResp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("list", s.List);
    v("total", s.Total);
    v("next_cursor", s.NextCursor);
    v("has_more", s.HasMore);
  }
};

// MessageListResp is a session's message archive; an entry the service sent as null stays empty.
struct MessageListResp {
  std::vector<std::optional<MessageItem>> List;
  int64_t Total = 0;

  static constexpr std::string_view kRecordName = "MessageListResp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("list", s.List);
    v("total", s.Total);
  }
};

struct MaxMessageIDResp {
  std::string MaxMessageID;

  static constexpr std::string_view kRecordName = "MaxMessageIDResp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("max_message_id", s.MaxMessageID);
  }
};

// GetSessionMessageGroupsOpts becomes the query: view always (it must not be empty), page_size when
// above 0, cursor and revision when not empty.
struct GetSessionMessageGroupsOpts {
  std::string View;  // "history" or "continuation"
  int PageSize = 0;
  std::string Cursor;
  std::string Revision;
};

// MessageGroup is one group of a page; an entry the service sent as null stays empty.
struct MessageGroup {
  std::string GroupID;                             // "group_id"
  std::vector<std::optional<MessageItem>> Events;  // "events"

  static constexpr std::string_view kRecordName = "MessageGroup";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("group_id", s.GroupID);
    v("events", s.Events);
  }
};

struct MessageGroupListResp {
  std::vector<std::optional<MessageGroup>> Groups;  // "groups"
  int64_t TotalGroups = 0;                          // "total_groups"
  std::string NextCursor;                           // "next_cursor"
  bool HasMore = false;                             // "has_more"
  std::string Revision;                             // "revision"
  std::string Status;                               // "status"

  static constexpr std::string_view kRecordName = "MessageGroupListResp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("groups", s.Groups);
    v("total_groups", s.TotalGroups);
    v("next_cursor", s.NextCursor);
    v("has_more", s.HasMore);
    v("revision", s.Revision);
    v("status", s.Status);
  }
};

struct CreateMessagesResp {
  int64_t Count = 0;  // "count"

  static constexpr std::string_view kRecordName = "CreateMessagesResp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("count", s.Count);
  }
};

struct UploadGroupToChunkResp {
  int64_t ChunkID = 0;         // "chunk_id"
  std::string ChunkVersion;    // "chunk_version"
  std::string StorageKey;      // "storage_key"
  int64_t MessageCount = 0;    // "message_count"
  int64_t GroupCount = 0;      // "group_count"
  bool AlreadyExists = false;  // "already_exists"

  static constexpr std::string_view kRecordName = "UploadGroupToChunkResp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("chunk_id", s.ChunkID);
    v("chunk_version", s.ChunkVersion);
    v("storage_key", s.StorageKey);
    v("message_count", s.MessageCount);
    v("group_count", s.GroupCount);
    v("already_exists", s.AlreadyExists);
  }
};

// SessionExecutionStatus: "running", "pending", "completed", "failed".
using SessionExecutionStatus = std::string;
// SessionTerminalReason: "completed", "logout", "shutdown", "llm_error", "network_error",
// "runtime_error", "max_generation", "output_invalid", "user_cancelled".
using SessionTerminalReason = std::string;

// TerminalErrorDetail: every key left out when empty.
struct TerminalErrorDetail {
  std::string Kind;                // "kind"
  std::string Type;                // "type"
  std::string Code;                // "code"
  std::string Message;             // "message"
  std::vector<std::string> Chain;  // "chain"
  std::string Stack;               // "stack"

  static constexpr std::string_view kRecordName = "TerminalErrorDetail";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("kind", s.Kind, OmitEmpty);
    v("type", s.Type, OmitEmpty);
    v("code", s.Code, OmitEmpty);
    v("message", s.Message, OmitEmpty);
    v("chain", s.Chain, OmitEmpty);
    v("stack", s.Stack, OmitEmpty);
  }
};

struct UpdateSessionExecutionStatusReq {
  std::string GroupID;                             // "group_id"
  SessionExecutionStatus Status;                   // "status"
  std::string RunToken;                            // "run_token"
  std::string DeviceID;                            // "device_id", left out when empty
  int64_t LeaseSeconds = 0;                        // "lease_seconds", left out when 0
  SessionTerminalReason TerminalReason;            // "terminal_reason", left out when empty
  std::optional<TerminalErrorDetail> ErrorDetail;  // "error_detail", left out when absent

  static constexpr std::string_view kRecordName = "UpdateSessionExecutionStatusReq";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("group_id", s.GroupID);
    v("status", s.Status);
    v("run_token", s.RunToken);
    v("device_id", s.DeviceID, OmitEmpty);
    v("lease_seconds", s.LeaseSeconds, OmitEmpty);
    v("terminal_reason", s.TerminalReason, OmitEmpty);
    v("error_detail", s.ErrorDetail, OmitEmpty);
  }
};

struct UpdateSessionExecutionStatusResp {
  bool Accepted = false;         // "accepted"
  std::string ExecutionGroupID;  // "execution_group_id"
  std::string ExecutionStatus;   // "execution_status"
  std::string TerminalGroupID;   // "terminal_group_id"
  std::string TerminalStatus;    // "terminal_status"
  std::string TerminalReason;    // "terminal_reason"
  bool ConfirmFailed = false;    // "confirm_failed"

  static constexpr std::string_view kRecordName = "UpdateSessionExecutionStatusResp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("accepted", s.Accepted);
    v("execution_group_id", s.ExecutionGroupID);
    v("execution_status", s.ExecutionStatus);
    v("terminal_group_id", s.TerminalGroupID);
    v("terminal_status", s.TerminalStatus);
    v("terminal_reason", s.TerminalReason);
    v("confirm_failed", s.ConfirmFailed);
  }
};

// Every call takes the caller's context and credential first. Failures are coded errors
// (errors::Error) carrying the service's result in BizStatus and ErrNo, except transport failures,
// which come back as they are so that cancellation and deadline expiry stay recognisable.

// ChunkAPI stores a session's groups in the service's chunk storage and drops them.
class ChunkAPI {
 public:
  virtual ~ChunkAPI() = default;
  // UploadGroupToChunk sends one group's messages in one request; no messages fails with
  // "publicapi: messages must not be empty" and sends nothing.
  virtual base::Result<UploadGroupToChunkResp> UploadGroupToChunk(
      const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID,
      const std::string& groupID, const std::vector<MessageItem>& messages) = 0;
  virtual base::Error DropMessagesByGroupID(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                            const std::string& sessionID, const std::string& groupID) = 0;
  virtual base::Error DropFileMessagesByGroupID(const base::Context& ctx,
                                                const credentials::CredentialPtr& cred,
                                                const std::string& sessionID, const std::string& groupID) = 0;
};

// PublicAPIMessageWriter writes messages; no messages fails with "publicapi: messages must not be
// empty" and sends nothing.
class PublicAPIMessageWriter {
 public:
  virtual ~PublicAPIMessageWriter() = default;
  virtual base::Result<CreateMessagesResp> CreateSessionMessages(
      const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID,
      const std::vector<MessageItem>& messages) = 0;
};

// PublicAPIMessageGroupWriter writes one group's messages in one compressed request (an empty list
// is sent as it is). The group id travels inside the messages.
class PublicAPIMessageGroupWriter {
 public:
  virtual ~PublicAPIMessageGroupWriter() = default;
  virtual base::Result<CreateMessagesResp> CreateSessionMessageGroup(
      const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID,
      const std::string& groupID, const std::vector<MessageItem>& messages) = 0;
};

// PublicAPIMessageGroupClient pages a session's message groups, and writes them.
class PublicAPIMessageGroupClient : public PublicAPIMessageGroupWriter {
 public:
  // GetSessionMessageGroups fails with "publicapi: message group view is required" for an empty
  // view (nothing sent), and with "publicapi: invalid message group pagination response" when the
  // page says there is more without a new cursor.
  virtual base::Result<MessageGroupListResp> GetSessionMessageGroups(
      const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID,
      const GetSessionMessageGroupsOpts& opts) = 0;
};

// PublicAPIExecutionWriter reports the execution status of a session's run.
class PublicAPIExecutionWriter {
 public:
  virtual ~PublicAPIExecutionWriter() = default;
  virtual base::Result<UpdateSessionExecutionStatusResp> UpdateSessionExecutionStatus(
      const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID,
      const UpdateSessionExecutionStatusReq& req) = 0;
};

// PublicAPIMessageArchiveReader reads a session's whole message archive.
class PublicAPIMessageArchiveReader {
 public:
  virtual ~PublicAPIMessageArchiveReader() = default;
  virtual base::Result<MessageListResp> GetSessionMessages(const base::Context& ctx,
                                                           const credentials::CredentialPtr& cred,
                                                           const std::string& sessionID,
                                                           const GetSessionMessagesOpts& opts) = 0;
};

// PublicAPIClient is the message archive the conversation store's cloud adapter reads and writes
// through: every capability above.
class PublicAPIClient : public ChunkAPI,
                        public PublicAPIMessageWriter,
                        public PublicAPIMessageGroupClient,
                        public PublicAPIExecutionWriter,
                        public PublicAPIMessageArchiveReader {};

}  // namespace rer_over::qvoclients::publicapi
