#include "quillo/core/remotelog/remotelog.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/free_memory.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/uuid.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::remotelog {

namespace logs = ::rer_over::pkg::logs;
namespace diag = ::quillo::internal::diagnosticlog;

namespace {

constexpr base::Duration kDefaultFlushInterval = std::chrono::seconds(15);
constexpr int64_t kDefaultMaxChunkBytes = 524288;
constexpr int64_t kDefaultMaxPendingChunk = 48;
constexpr int64_t kDefaultMaxPendingBytes = 16777216;
constexpr base::Duration kDefaultBackoffBase = std::chrono::seconds(1);
constexpr base::Duration kDefaultBackoffMax = std::chrono::seconds(60);
constexpr base::Duration kDefaultDisabledSleep = std::chrono::seconds(600);
constexpr base::Duration kReportTimeout = std::chrono::seconds(30);

Options fillDefaults(Options o) {
  if (o.FlushInterval <= base::Duration::zero()) o.FlushInterval = kDefaultFlushInterval;
  if (o.MaxChunkBytes <= 0) o.MaxChunkBytes = kDefaultMaxChunkBytes;
  if (o.MaxPendingChunk <= 0) o.MaxPendingChunk = kDefaultMaxPendingChunk;
  if (o.MaxPendingBytes <= 0) o.MaxPendingBytes = kDefaultMaxPendingBytes;
  if (o.BackoffBase <= base::Duration::zero()) o.BackoffBase = kDefaultBackoffBase;
  if (o.BackoffMax <= base::Duration::zero()) o.BackoffMax = kDefaultBackoffMax;
  if (o.DisabledSleep <= base::Duration::zero()) o.DisabledSleep = kDefaultDisabledSleep;
  return o;
}

int64_t lineSize(const Line& l) {
  int64_t n = static_cast<int64_t>(l.Ts.size() + l.Level.size() + l.Msg.size()) + 64;
  for (const auto& [k, v] : l.FieldMap) n += static_cast<int64_t>(k.size() + v.size()) + 8;
  return n;
}

}  // namespace

namespace internal {

bool remoteUploadEnabled(std::string_view text) {
  auto v = base::ParseBool(base::TrimSpace(text));
  return v && *v;
}

std::vector<logs::EntryLevel> parseHookLevels(std::string_view level) {
  auto parsed = logs::ParseEntryLevel(base::TrimSpace(level));
  std::vector<logs::EntryLevel> out;
  for (logs::EntryLevel l : logs::AllLevels()) {
    if (parsed && static_cast<uint32_t>(l) > static_cast<uint32_t>(*parsed)) break;
    out.push_back(l);
  }
  return out;
}

bool secretKey(std::string_view key) {
  const std::string lower = base::ToLower(key);
  // The words standing alone or as an underscore-separated part of the key.
  static const std::vector<std::string_view> words = {"sid",    "token",         "secret", "password", "passwd",
                                                      "cookie", "authorization", "apikey"};
  std::vector<std::string_view> parts;
  std::string_view rest = lower;
  for (;;) {
    const size_t cut = rest.find('_');
    parts.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (std::find(words.begin(), words.end(), parts[i]) != words.end()) return true;
    if (parts[i] == "api" && i + 1 < parts.size() && parts[i + 1] == "key") return true;
  }
  // Keys written in one piece ("accessToken", "userSessionId"): the value is as secret.
  for (std::string_view end : {"token", "secret", "password", "sessionid", "apikey"}) {
    if (lower.ends_with(end)) return true;
  }
  return false;
}

std::map<std::string, std::string> sanitizeFields(const logs::Fields& fields) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : fields) {
    if (secretKey(k)) {
      out[k] = "[REDACTED]";
      continue;
    }
    out[k] = diag::SafeText(v.IsString() ? v.AsString() : v.Text());
  }
  return out;
}

base::Result<std::string> loadOrCreateInstanceID(const std::string& dataDir) {
  const std::string path = base::fs::Join({dataDir, InstanceIDFile});
  if (auto got = base::fs::ReadFile(path)) {
    const std::string_view id = base::TrimSpace(*got);
    if (!id.empty() && id.size() <= 128) return std::string(id);
  }
  auto id = base::NewRandomV4();
  if (!id) return std::unexpected(base::New("random source failed"));
  if (base::Error err = base::fs::MkdirAll(dataDir, 0755)) return std::unexpected(err);
  if (base::Error err = base::fs::WriteSecretFile(path, *id)) return std::unexpected(err);
  return *id;
}

}  // namespace internal

// captureHook hands each record of its levels to its uploader while that one lives.
class Uploader::captureHook final : public logs::Hook {
 public:
  captureHook(std::weak_ptr<Uploader> up, std::vector<logs::EntryLevel> levels)
      : up_(std::move(up)), levels_(std::move(levels)) {}
  std::vector<logs::EntryLevel> Levels() const override { return levels_; }
  base::Error Fire(logs::Entry& entry) override {
    if (auto up = up_.lock()) up->capture(entry);
    return {};
  }

 private:
  std::weak_ptr<Uploader> up_;
  std::vector<logs::EntryLevel> levels_;
};

Uploader::Uploader(Options opts, std::string instanceID, std::string bootID, const base::Clock& clock)
    : opts_(fillDefaults(std::move(opts))),
      instanceID_(std::move(instanceID)),
      bootID_(std::move(bootID)),
      clock_(clock) {
  std::tie(uploadCtx_, uploadCancel_) = base::WithCancel(opts_.Lifetime);
}

Uploader::~Uploader() {
  // Not closed: stop the task without reporting what is left.
  auto [ended, cancel] = base::WithCancel(uploadCtx_);
  cancel();
  Close(ended);
}

void Uploader::capture(const logs::Entry& entry) {
  if (closed_.load()) return;
  Line line;
  line.Ts = base::FormatRFC3339(entry.time, true);
  line.Level = std::string(logs::EntryLevelName(entry.level));
  line.Msg = diag::SafeText(entry.message);
  if (!entry.data.empty()) line.FieldMap = internal::sanitizeFields(entry.data);
  const int64_t size = lineSize(line);
  bool sealed = false;
  {
    std::lock_guard g(mu_);
    buffer_.push_back(std::move(line));
    bufferedBytes_ += size;
    if (bufferedBytes_ >= opts_.MaxChunkBytes) sealed = sealLocked();
  }
  if (sealed) wake();
}

bool Uploader::sealLocked() {
  if (buffer_.empty()) return false;
  pendingChunk c{.seq = nextSeq_++, .lines = std::move(buffer_), .bytes = bufferedBytes_};
  buffer_.clear();
  bufferedBytes_ = 0;
  pendingBytes_ += c.bytes;
  pending_.push_back(std::move(c));
  evictLocked();
  return true;
}

void Uploader::evictLocked() {
  while (!pending_.empty() &&
         (static_cast<int64_t>(pending_.size()) > opts_.MaxPendingChunk || pendingBytes_ > opts_.MaxPendingBytes)) {
    // The chunk being sent is counted once its send has failed (pump), not if it got through.
    if (pending_.front().seq == inFlight_)
      inFlightEvicted_ = true;
    else
      droppedChunks_.fetch_add(1);
    pendingBytes_ -= pending_.front().bytes;
    pending_.pop_front();
  }
}

void Uploader::wake() {
  std::lock_guard g(wakeMu_);
  notified_ = true;
  wakeCv_.notify_all();
}

bool Uploader::pause(base::Duration d) { return !clock_.Sleep(uploadCtx_, d); }

BatchRequest Uploader::buildBatch(const pendingChunk& c) const {
  return BatchRequest{.SchemaVersion = std::string(SchemaVersion),
                      .BatchID = base::Sprintf("log:%s:%s:%d", instanceID_, bootID_, c.seq),
                      .Source = std::string(Source),
                      .InstanceID = instanceID_,
                      .BootID = bootID_,
                      .Seq = c.seq,
                      .App = opts_.App,
                      .Lines = c.lines};
}

bool Uploader::pump() {
  base::Duration wait = opts_.BackoffBase;
  bool sent = false;
  for (;;) {
    if (uploadCtx_.Err()) return false;
    std::optional<BatchRequest> batch;
    int64_t seq = 0;
    {
      std::unique_lock g(mu_);
      if (pending_.empty()) {
        g.unlock();
        // The chunks sent and their requests were the largest blocks of a busy spell: they go
        // back to the system, not only to the allocator.
        if (sent) base::ReleaseFreeMemory();
        return true;
      }
      seq = pending_.front().seq;
      batch = buildBatch(pending_.front());
      inFlight_ = seq;
      inFlightEvicted_ = false;
    }
    // The report's own limit runs on the real clock: the injected one paces the waits.
    auto [rctx, cancel] = base::WithTimeout(uploadCtx_, kReportTimeout);
    auto resp = opts_.Reporter->ReportLogs(rctx, *batch);
    cancel();
    {
      std::lock_guard g(mu_);
      // A chunk the queue let go of while it was sent is lost only if this send failed.
      if (inFlightEvicted_ && !resp) droppedChunks_.fetch_add(1);
      if (!inFlightEvicted_ && resp && !pending_.empty() && pending_.front().seq == seq) {
        pendingBytes_ -= pending_.front().bytes;
        pending_.pop_front();
      }
      inFlight_ = -1;
      inFlightEvicted_ = false;
    }
    if (!resp) {
      if (!pause(wait)) return false;
      wait = std::min(wait * 2, opts_.BackoffMax);
      continue;
    }
    sent = true;
    wait = opts_.BackoffBase;
    if (resp->Disabled && !pause(opts_.DisabledSleep)) return false;
  }
}

void Uploader::run() {
  auto arm = [this] {
    return clock_.AfterFunc(opts_.FlushInterval, [this] {
      std::lock_guard g(wakeMu_);
      ticked_ = true;
      wakeCv_.notify_all();
    });
  };
  base::Subscription stopped = uploadCtx_.Done().OnFire([this] {
    std::lock_guard g(wakeMu_);
    wakeCv_.notify_all();
  });
  base::Timer ticker = arm();
  for (;;) {
    bool ticked = false;
    {
      std::unique_lock l(wakeMu_);
      wakeCv_.wait(l, [&] { return notified_ || ticked_ || uploadCtx_.Done().Fired(); });
      if (uploadCtx_.Done().Fired()) break;
      ticked = std::exchange(ticked_, false);
      notified_ = false;
    }
    if (ticked) {
      ticker = arm();
      std::lock_guard g(mu_);
      (void)sealLocked();
    }
    if (!pump()) break;
  }
  ticker.Stop();
  done_.Fire();
}

void Uploader::Close(const base::Context& ctx) {
  if (closeOnce_.exchange(true)) return;
  closed_.store(true);
  uploadCancel_();
  if (tasks_) {
    done_.Wait();
    tasks_->Wait();
  }
  std::deque<pendingChunk> left;
  {
    std::lock_guard g(mu_);
    (void)sealLocked();
    left.swap(pending_);
    pendingBytes_ = 0;
  }
  size_t reported = 0;
  for (const auto& c : left) {
    if (ctx.Err()) break;
    if (!opts_.Reporter->ReportLogs(ctx, buildBatch(c))) break;
    ++reported;
  }
  droppedChunks_.fetch_add(static_cast<int64_t>(left.size() - reported));
}

base::Result<std::shared_ptr<Uploader>> attachWith(std::string_view enabledSwitch, logs::StructuredLogger* logger,
                                                   Options opts, const base::Clock* clock) {
  if (!internal::remoteUploadEnabled(enabledSwitch)) {
    logs::Info("remotelog: upload disabled by compile-time switch (RemoteLogEnabled)");
    return std::shared_ptr<Uploader>();
  }
  if (!opts.Reporter) return std::unexpected(base::New("remotelog: reporter is required"));
  auto instanceID = internal::loadOrCreateInstanceID(opts.DataDir);
  if (!instanceID) return std::unexpected(base::Errorf("remotelog: instance id: %w", instanceID.error()));
  auto bootID = base::NewRandomV4();
  if (!bootID) return std::unexpected(base::Errorf("remotelog: boot id: %w", base::New("random source failed")));
  const std::string level = opts.Level;
  auto up = std::make_shared<Uploader>(std::move(opts), std::move(*instanceID), std::move(*bootID),
                                       clock ? *clock : base::RealClock());
  (logger ? *logger : logs::StandardLogger())
      .AddHook(std::make_shared<Uploader::captureHook>(up, internal::parseHookLevels(level)));
  up->tasks_ = std::make_unique<base::TaskGroup>(up->uploadCtx_);
  up->tasks_->Go([raw = up.get()] { raw->run(); });
  return up;
}

base::Result<std::shared_ptr<Uploader>> Attach(logs::StructuredLogger* logger, Options opts) {
  return attachWith(RemoteLogEnabled, logger, std::move(opts), nullptr);
}

}  // namespace quillo::core::remotelog
