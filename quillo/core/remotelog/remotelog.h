// Remote copy of the server's own log: a hook on the structured logger captures each record at or
// above a level, redacts it, gathers records into chunks of bounded size, and a background task
// uploads the chunks oldest first through the backend API client, retrying with a growing wait,
// pausing while the backend says intake is disabled, and dropping the oldest chunks when too many
// wait. Upload is off in this build (RemoteLogEnabled): Attach then only says so in the log.
//
//   auto up = remotelog::Attach(nullptr, {.Reporter = reporter, .DataDir = dataDir, .Level = "warn"});
//   if (up && *up) ... (*up)->Close(ctxLimitedTo2s);
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/sync.h"
#include "quillo/core/serverapi/records.h"
#include "rer-over/pkg/logs/structured.h"

namespace quillo::core::remotelog {

// RemoteLogEnabled is the build's switch, read as a boolean; nothing at run time turns upload on.
inline constexpr std::string_view RemoteLogEnabled = "false";

using AppInfo = serverapi::LogApp;
using Line = serverapi::LogLine;
using BatchRequest = serverapi::LogBatchRequest;
using BatchResponse = serverapi::LogBatchResponse;

inline constexpr std::string_view SchemaVersion = "app_server_log_v1";
inline constexpr std::string_view Source = "quillo_app_server";
inline constexpr std::string_view InstanceIDFile = "remotelog_instance_id";

// Reporter sends one batch; the backend API client is the one the server uses.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual base::Result<BatchResponse> ReportLogs(const base::Context& ctx, const BatchRequest& batch) = 0;
};

// Options of Attach; the limits at 0 or less take the defaults named.
struct Options {
  std::shared_ptr<remotelog::Reporter> Reporter;  // required
  std::string DataDir;                            // holds the instance-id file
  std::string Level;                              // lowest level captured; blank or unknown: all
  AppInfo App;
  base::Duration FlushInterval{};   // 15 s: buffered records are sealed into a chunk
  int64_t MaxChunkBytes = 0;        // 524,288: estimated size that seals the buffer at once
  int64_t MaxPendingChunk = 0;      // 48 chunks waiting at most
  int64_t MaxPendingBytes = 0;      // 16 MiB waiting at most (estimated)
  base::Duration BackoffBase{};     // 1 s: first wait after a failed upload
  base::Duration BackoffMax{};      // 60 s: longest wait
  base::Duration DisabledSleep{};   // 600 s: pause after the backend says intake is disabled
  // Lifetime bounds the upload task (the server's root); Close ends it earlier.
  base::Context Lifetime;
};

class Uploader : public std::enable_shared_from_this<Uploader> {
 public:
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Close stops capturing and uploading (an upload under way is abandoned, its chunk kept), then
  // reports what is left in order with ctx, stopping at the first failure or when ctx ends; what
  // is not reported counts as dropped. Once; later calls do nothing.
  void Close(const base::Context& ctx);
  // DroppedChunks is the number of chunks given up so far.
  int64_t DroppedChunks() const { return droppedChunks_.load(); }

  const std::string& InstanceID() const { return instanceID_; }
  const std::string& BootID() const { return bootID_; }

  // Use Attach.
  Uploader(Options opts, std::string instanceID, std::string bootID, const base::Clock& clock);

 private:
  struct pendingChunk {
    int64_t seq = 0;
    std::vector<Line> lines;
    int64_t bytes = 0;
  };
  class captureHook;
  friend class captureHook;
  friend base::Result<std::shared_ptr<Uploader>> attachWith(std::string_view, rer_over::pkg::logs::StructuredLogger*,
                                                            Options, const base::Clock*);

  void capture(const rer_over::pkg::logs::Entry& entry);
  bool sealLocked();
  void evictLocked();
  void wake();
  void run();
  // pump uploads queued chunks until none is left; false once the uploader is stopping.
  bool pump();
  BatchRequest buildBatch(const pendingChunk& c) const;
  // pause waits d on the clock; false when stopped meanwhile.
  bool pause(base::Duration d);

  const Options opts_;
  const std::string instanceID_;
  const std::string bootID_;
  const base::Clock& clock_;

  std::mutex mu_;  // the buffer and the queue
  std::vector<Line> buffer_;
  int64_t bufferedBytes_ = 0;
  std::deque<pendingChunk> pending_;
  int64_t pendingBytes_ = 0;
  int64_t nextSeq_ = 0;
  int64_t inFlight_ = -1;         // the seq of the chunk being sent, -1 when none
  bool inFlightEvicted_ = false;  // the queue let go of that chunk meanwhile
  std::atomic<int64_t> droppedChunks_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> closeOnce_{false};

  // The upload task's wake-ups: notify has one slot.
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool notified_ = false;
  bool ticked_ = false;

  base::Context uploadCtx_;  // ends at Close: stops the task and any upload under way
  base::CancelFunc uploadCancel_;
  base::Signal done_;
  std::unique_ptr<base::TaskGroup> tasks_;
};

// Attach hooks an uploader onto logger (null: the standard instance) and starts its task. With
// the build's switch off it logs "remotelog: upload disabled by compile-time switch
// (RemoteLogEnabled)" and returns no uploader and no error. Errors: "remotelog: reporter is
// required", "remotelog: instance id: %w", "remotelog: boot id: %w".
base::Result<std::shared_ptr<Uploader>> Attach(rer_over::pkg::logs::StructuredLogger* logger, Options opts);

// attachWith is Attach with the switch's text and the clock given (tests turn the switch on).
base::Result<std::shared_ptr<Uploader>> attachWith(std::string_view enabledSwitch,
                                                   rer_over::pkg::logs::StructuredLogger* logger, Options opts,
                                                   const base::Clock* clock);

namespace internal {
// remoteUploadEnabled: the trimmed text parses as a boolean and is true.
bool remoteUploadEnabled(std::string_view text);
// parseHookLevels: panic down to the named level (case-insensitive, trimmed); all seven levels for
// a blank or unknown name.
std::vector<rer_over::pkg::logs::EntryLevel> parseHookLevels(std::string_view level);
// sanitizeFields: each field as text, secrets' values "[REDACTED]", the rest through SafeText.
std::map<std::string, std::string> sanitizeFields(const rer_over::pkg::logs::Fields& fields);
// secretKey: whether a field's key names a secret.
bool secretKey(std::string_view key);
// loadOrCreateInstanceID reads the instance id of dataDir, or makes and stores a new one.
base::Result<std::string> loadOrCreateInstanceID(const std::string& dataDir);
}  // namespace internal

}  // namespace quillo::core::remotelog
