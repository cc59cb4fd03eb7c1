// memory/import/complete: the client tells that a memory-import session's run completed and asks
// for its import, or only for the import's status, from the bound account's memory pipeline.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "quillo/core/dispatch/dispatch.h"

namespace quillo::core::store {
class ConversationStore;
}  // namespace quillo::core::store

namespace quillo::core::methods::memory {

// ImportStatus is the state of one session's import, as the method answers it.
struct ImportStatus {
  std::string SessionID;
  std::string Status;  // "waiting_memory", "noop", "published" or "failed"
  std::string Watermark;
  std::string ErrorCode;
  friend bool operator==(const ImportStatus&, const ImportStatus&) = default;
  static constexpr std::string_view kRecordName = "ImportResult";
  static constexpr std::string_view kRecordPackage = "memory";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("status", s.Status);
    v("watermark", s.Watermark);
    v("error_code", s.ErrorCode, base::record::OmitEmpty);
  }
};

// Runtime is the bound account's memory pipeline as the request processor uses it: passes at run
// start, the import queue, and its release when the account goes.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Run asks for an orchestration pass; an error means the pass was not admitted.
  virtual base::Error Run(const base::Context& ctx, const std::string& currentSessionID,
                          const std::string& deviceID) = 0;
  virtual std::pair<ImportStatus, base::Error> QueueImport(const base::Context& ctx,
                                                           const std::string& sessionID,
                                                           bool retryFailed) = 0;
  virtual std::pair<ImportStatus, base::Error> ImportTaskStatus(const base::Context& ctx,
                                                                const std::string& sessionID) = 0;
  // Close stops the pipeline and waits for its work.
  virtual base::Error Close() = 0;
};

struct Services {
  // Runtime is the bound account's memory pipeline; null when none runs (the method answers NoImpl).
  std::function<std::shared_ptr<Runtime>()> Memory;
  // CurrentStore is the bound account's conversation store, which says whether a session exists
  // (a session it does not hold is refused as SessionNotExisted); unset or null, nothing is asked.
  std::function<std::shared_ptr<store::ConversationStore>()> CurrentStore;
};

// Register adds memory/import/complete to table.
base::Error Register(dispatch::Table& table, Services svc);

}  // namespace quillo::core::methods::memory
