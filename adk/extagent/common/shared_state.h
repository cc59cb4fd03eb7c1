// SharedState: the mutable state of one agent instance, handed by reference to the agent's stream
// callbacks, its tools, its history rebuild and its guards so that they can pass facts to each
// other within a run; the small records hung on it; the hidden context messages and to-do records
// it holds; and the memory vocabulary of the memory tools.
//
// The state is reached from the run's task, from the model-stream callbacks and from the tasks of
// tool calls, several at once for tools that are safe in parallel. What those tasks write is
// guarded: the five preview queues, the image-edit set, the image counter, the cd count, the turn
// grant, the session's to-do list and the remembered memory versions. The other fields are plain
// values, written by the agent's builder, by the run's own task, or between model calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adk/extagent/common/records.h"
#include "adk/extagent/common/user_input.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace adk::extagent::common {

// PermissionMode: "default" (commands in the sandbox, writes limited to the writable roots) or
// "full_access".
using PermissionMode = std::string;
inline constexpr std::string_view PermissionModeDefault = "default";
inline constexpr std::string_view PermissionModeFullAccess = "full_access";

// Guarded holds one value that several tasks read and replace: every access takes its lock, and a
// reader gets a copy, never a reference into the guarded value.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : v_(std::move(v)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T Load() const {
    std::lock_guard l(mu_);
    return v_;
  }
  void Store(T v) {
    {
      std::lock_guard l(mu_);
      std::swap(v_, v);
    }
    // The old value is released here, outside the lock.
  }
  // Update calls fn with the value under the lock and returns what fn returns; fn must not reach
  // the same Guarded again.
  template <class F>
  auto Update(F&& fn) {
    std::lock_guard l(mu_);
    return fn(v_);
  }

 private:
  mutable std::mutex mu_;
  T v_{};
};

// TurnGrant: the user allowed execution for the rest of this turn.
struct TurnGrant {
  bool Granted = false;
};

// PendingGroupChatBashAuth is a shell-command authorisation waiting in a group chat.
struct PendingGroupChatBashAuth {
  std::string Brief;
  std::string Command;
};

// PromptGuardState is the outcome of the system-prompt guard.
struct PromptGuardState {
  bool Triggered = false;
  std::string Reason;  // machine-readable cause
  std::string Notice;  // the notice the guard leaves for the user

  // RecallError: none unless the guard triggered, then "recall: <reason>".
  base::Error RecallError() const;
};
// RecallError of a state that may be absent.
base::Error RecallError(const PromptGuardState* s);

// StreamingCompQueue is a first-in-first-out queue of live preview components: the stream callback
// pushes the preview of a streaming tool call, the tool that executes the call pops it. Every
// operation holds the queue's own lock for its whole duration.
class StreamingCompQueue {
 public:
  using ComponentPtr = std::shared_ptr<rer_over::ollmagent::agui::v3::Component>;

  void Push(ComponentPtr c);
  // Last is the tail component, left in place; null when empty.
  ComponentPtr Last() const;
  // PopHead removes and returns the head component; null when empty.
  ComponentPtr PopHead();
  // Range calls fn for each component from head to tail under the lock; fn must not reach back
  // into the queue.
  template <class F>
  void Range(F&& fn) const {
    std::lock_guard l(mu_);
    for (const auto& c : items_) fn(c);
  }
  void Clear();

 private:
  mutable std::mutex mu_;
  // A vector, not a deque: a deque allocates its first block when made, and every run's state
  // carries five queues that most runs never fill; the queue holds a call or two at a time.
  std::vector<ComponentPtr> items_;
};

// MemoryState remembers, per memory document key (the memory kind, such as "user"), the version
// of that document this agent last read or wrote. Memory tools of parallel calls reach it at once:
// every operation takes its lock.
class MemoryState {
 public:
  void Remember(std::string_view key, int64_t version);
  // Version is the recorded version; nullopt when none was recorded.
  std::optional<int64_t> Version(std::string_view key) const;
  void Forget(std::string_view key);

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> versions_;
};
std::shared_ptr<MemoryState> NewMemoryState();
// The operations of a state that may be absent: they do nothing, and Version records nothing.
void Remember(MemoryState* s, std::string_view key, int64_t version);
std::optional<int64_t> Version(const MemoryState* s, std::string_view key);
void Forget(MemoryState* s, std::string_view key);

// The memory vocabulary: the valid kinds (only "user") and the core memory's character budget.
inline constexpr std::string_view MemoryKindUser = "user";
inline constexpr int64_t DefaultCoreMemoryCharLimit = 6000;
const std::vector<std::string>& ValidMemoryKinds();
// ParseMemoryKind trims and lower-cases a kind; a kind that is not valid fails with
// `无效的 kind "<the argument as given>"，合法值: user`.
base::Result<std::string> ParseMemoryKind(std::string_view kind);
// ResolveCoreMemoryCharLimit: the limit when positive, else 6000.
int64_t ResolveCoreMemoryCharLimit(int64_t limit);

// MemoryToolError is a memory tool's failure: ModelMsg goes back to the model (and is the error's
// text), UserMsg to the user.
class MemoryToolError : public base::ErrorValue {
 public:
  MemoryToolError(std::string modelMsg, std::string userMsg)
      : ModelMsg(std::move(modelMsg)), UserMsg(std::move(userMsg)) {}
  std::string ModelMsg;
  std::string UserMsg;
  std::string Text() const override { return ModelMsg; }
  std::string TypeName() const override { return "common::MemoryToolError"; }
};

// ---- the older memory documents: one text per kind, versioned by the store

// MemoryEntry is one stored memory document.
struct MemoryEntry {
  std::string Kind;
  std::string Content;
  int64_t Version = 0;
  int64_t UpdateTime = 0;

  static constexpr std::string_view kRecordName = "MemoryEntry";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("kind", s.Kind);
    v("content", s.Content);
    v("version", s.Version);
    v("update_time", s.UpdateTime);
  }
};

// The document store's sentinel errors, compared by identity through any wrapping.
extern const base::Error ErrMemoryNotFound;         // "memory not found"
extern const base::Error ErrMemoryVersionConflict;  // "memory version conflict"

// MemoryStore keeps the memory documents with optimistic versions: a write names the version it
// read (0 creates the document), a stored version that differs fails with
// ErrMemoryVersionConflict, and each write that lands makes the version one more.
class MemoryStore {
 public:
  virtual ~MemoryStore() = default;
  virtual base::Result<std::map<std::string, MemoryEntry>> GetMemories(const base::Context& ctx,
                                                                       const std::vector<std::string>& kinds) = 0;
  // GetMemory fails with ErrMemoryNotFound when the kind has no document.
  virtual base::Result<MemoryEntry> GetMemory(const base::Context& ctx, const std::string& kind) = 0;
  virtual base::Error SetMemory(const base::Context& ctx, const std::string& kind, const std::string& content,
                                int64_t expectedVersion) = 0;
};

// MemoryContent is a memory document a run starts with (shown in the system prompt).
struct MemoryContent {
  std::string Name;
  std::string Content;
  std::string Kind;
  int64_t Version = 0;
};

// OldMemoryConfig is a run's older memory: its documents and, when the host has one, their store.
struct OldMemoryConfig {
  std::vector<MemoryContent> Memories;
  std::shared_ptr<MemoryStore> Store;
};

// SystemInjectMessageType names a hidden context message's kind.
using SystemInjectMessageType = std::string;
inline constexpr std::string_view SystemInjectEnvContext = "envContext";
inline constexpr std::string_view SystemInjectTurnBundle = "turnBundle";
inline constexpr std::string_view SystemInjectCurrentTodos = "currentTodos";
inline constexpr std::string_view SystemInjectEditedCanvas = "editedCanvas";
inline constexpr std::string_view SystemInjectModeReminder = "modeReminder";
inline constexpr std::string_view SystemInjectExpertTransition = "expertTransition";

// SystemInjectMessage is a hidden context message: text the model is given without the user
// seeing it. A "turnBundle" holds its members in Parts.
struct SystemInjectMessage {
  SystemInjectMessageType Type;
  std::string Context;
  std::vector<SystemInjectMessage> Parts;

  // ModelContext is the model-facing text (hidden_context.cpp): Context for every kind but
  // "turnBundle", whose parts are rendered in order, the empty ones dropped, and joined with a
  // blank line.
  std::string ModelContext() const;

  static constexpr std::string_view kRecordName = "SystemInjectMessage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("context", s.Context, OmitEmpty);
    v("parts", s.Parts, OmitEmpty);
  }
};

// TodoItemPayload is one entry of a to-do list.
struct TodoItemPayload {
  std::string ID;
  std::string Content;
  std::string Status;
  friend bool operator==(const TodoItemPayload&, const TodoItemPayload&) = default;
  static constexpr std::string_view kRecordName = "TodoItemPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("content", s.Content);
    v("status", s.Status);
  }
};

// TodoPayload is the payload of "c_todo" components.
struct TodoPayload {
  JSONList<TodoItemPayload> Todos;
  std::string PlanPath;
  static constexpr std::string_view kRecordName = "TodoPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("todos", s.Todos);
    v("plan_path", s.PlanPath, OmitEmpty);
  }
};

// SharedState is the mutable state of one agent instance (see the top of this file). It is made
// empty by whoever builds the agent, filled by the builder, refreshed at each resolve of the
// agent's extensions and by the history compiler, and dropped with the agent; sub-agents have
// states of their own.
class SharedState {
 public:
  SharedState() = default;
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  // CoreMemoryCharLimit is the character budget of the core memory in the system prompt.
  int64_t CoreMemoryCharLimit = 0;
  // The output-length guard's findings, cleared at the start of every model call:
  // ModelOutputLengthReached when the call stopped at the output limit, and the tool call that
  // limit cut off (IncompleteFileWrite: it was a write of the file tool).
  bool ModelOutputLengthReached = false;
  bool LengthTruncatedToolReady = false;
  bool LengthTruncatedToolSeen = false;
  int64_t LengthTruncatedToolIndex = 0;
  std::string LengthTruncatedToolID;
  bool IncompleteFileWrite = false;
  // Live previews of streaming tool calls, pushed by the stream callback and popped by the tool
  // that executes the call.
  StreamingCompQueue ExecuteCodeComps;
  StreamingCompQueue WriteFileComps;
  StreamingCompQueue WikiMemoryComps;
  StreamingCompQueue CreatePlanComps;
  StreamingCompQueue RenderWidgetComps;
  // Memory holds the versions of memory documents this agent has read or written.
  std::shared_ptr<MemoryState> Memory;
  // PromptGuard is the system-prompt guard's outcome; one per assembled agent.
  std::shared_ptr<PromptGuardState> PromptGuard;
  // CurrentParentID is the agent-UI component new components of this run hang under.
  std::string CurrentParentID;
  // OsType tags the operating system for prompts and paths ("darwin/amd64", ...).
  std::string OsType;
  // CurrentMode is this turn's mode: "agent" or "plan".
  AgentMode CurrentMode;
  // SessionTodos is the session's current to-do list; the to-do tool of any call replaces it.
  Guarded<std::vector<TodoItemPayload>> SessionTodos;
  // ActivePlanPath is the workspace path of the plan in force, empty when none.
  std::string ActivePlanPath;
  // EnvironmentContext is the text of the last "envContext" hidden message.
  std::string EnvironmentContext;
  // SystemInjectMessages are the hidden context messages in force for this run (a copy).
  std::vector<SystemInjectMessage> SystemInjectMessages;
  // CompactErr is the failure of context compaction in this agent; later failures are joined to it.
  base::Error CompactErr;
  // The group chat this turn answers: set at each resolve from the input's channel messages.
  bool GroupChatEnabled = false;
  std::string GroupChatTriggerID;
  std::string GroupChatTriggerName;
  std::string GroupChatTriggerQuote;
  // CdCommandCount counts the cd commands this agent's shell tool ran (ConsumeCdReminder).
  std::atomic<int64_t> CdCommandCount{0};
  // EffectivePermissionMode is the permission mode in force.
  PermissionMode EffectivePermissionMode;
  // TurnGrant is absent until the user grants execution for the rest of the turn.
  Guarded<std::optional<common::TurnGrant>> TurnGrant;
  // MultimodalHistoryImageCount counts the images image-viewing tools added to the conversation,
  // when TrackMultimodalHistoryImages is set.
  std::atomic<int64_t> MultimodalHistoryImageCount{0};
  bool TrackMultimodalHistoryImages = false;
  // PendingGroupChatBashAuth: no component of this system sets or reads it.
  std::shared_ptr<common::PendingGroupChatBashAuth> PendingGroupChatBashAuth;

  // TryMarkImageEditEmitted reports whether the results of the task may be shown now: true the
  // first time for a task id (and always for an empty one), false afterwards.
  bool TryMarkImageEditEmitted(const std::string& taskID);
  // ConsumeCdReminder adds count cd commands and reports whether this was the first positive
  // addition of the agent's life (the one reminder about changing directories); a count of 0 or
  // less changes nothing. Of several tasks adding at once exactly one sees true.
  bool ConsumeCdReminder(int64_t count);

 private:
  std::mutex imageEditEmittedMu_;
  std::optional<std::set<std::string>> imageEditEmitted_;
};

// The state's operations that accept an absent state: TryMarkImageEditEmitted answers true,
// ConsumeCdReminder false.
bool TryMarkImageEditEmitted(SharedState* state, const std::string& taskID);
bool ConsumeCdReminder(SharedState* state, int64_t count);

}  // namespace adk::extagent::common
