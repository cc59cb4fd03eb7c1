#include "quillo/core/tracing/clock_sync.h"

#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/detached.h"
#include "base/io.h"
#include "base/json_record.h"
#include "base/thread_name.h"
#include "base/time.h"
#include "quillo/core/tracing/tracing.h"
#include "quillo/internal/cloudhttp/cloudhttp.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::tracing {

namespace {

namespace http = rer_over::pkg::httpclient;

constexpr base::Duration kDefaultSyncInterval = std::chrono::hours(1);
constexpr base::Duration kDefaultSyncTimeout = std::chrono::seconds(15);
constexpr base::Duration kLoggedOutCheck = std::chrono::seconds(5);
constexpr base::Duration kJumpLimit = std::chrono::milliseconds(100);
constexpr int64_t kMaxOffsetMs = 10000;
// The largest whole number of milliseconds whose nanoseconds fit a signed 64-bit integer.
constexpr int64_t kMaxUnixMs = 9223372036854;
constexpr size_t kMaxAnswerBytes = 1024;

// clockReading is one instant on both clocks.
struct clockReading {
  std::chrono::nanoseconds monotonic{0};
  base::Time wall{};

  // jumpedSince: the wall clock moved 100 ms or more away from the steady clock since earlier.
  bool jumpedSince(const clockReading& earlier) const {
    const auto elapsed = monotonic - earlier.monotonic;
    const auto drift = wall - (earlier.wall + std::chrono::duration_cast<base::Time::duration>(elapsed));
    const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(drift);
    if (d == std::chrono::nanoseconds::min()) return true;
    return (d < std::chrono::nanoseconds::zero() ? -d : d) >= kJumpLimit;
  }
};

struct clockCalibration {
  int64_t offsetMs = 0;
  clockReading at;
  base::Duration interval{};
};

struct clockAnswer {
  int64_t Ms = 0;
  static constexpr std::string_view kRecordName = "ClockSyncAnswer";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("ms", s.Ms);
  }
};

struct clockSyncState {
  std::mutex mu;
  std::string endpoint;
  base::Duration timeout = kDefaultSyncTimeout;
  base::Duration interval = kDefaultSyncInterval;
  http::HTTPClientPtr client;
  base::CancelFunc cancel;  // of the running loop
  std::thread loop;
  std::optional<clockCalibration> calibration;
  internal::ClockSources sources;
};

clockSyncState& state() {
  // Never destroyed: a loop still running at exit must find it.
  static auto* s = new clockSyncState();
  return *s;
}

std::chrono::nanoseconds steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

// readClock reads both clocks; the caller holds no lock or the state's (the sources are set only
// while no loop runs).
clockReading readClock(const internal::ClockSources& src) {
  clockReading r;
  r.monotonic = src.Monotonic ? src.Monotonic() : steadyNow();
  r.wall = src.Wall ? src.Wall() : std::chrono::system_clock::now();
  return r;
}

struct syncResult {
  int64_t offsetMs = 0;
  base::Duration rtt{};
  base::Error err;
};

syncResult syncServerClock(const base::Context& ctx, const http::HTTPClientPtr& client, const std::string& endpoint,
                           base::Duration timeout, const internal::ClockSources& src) {
  auto [rctx, cancel] = base::WithTimeout(ctx, timeout);
  struct cancelOnExit {
    base::CancelFunc& c;
    ~cancelOnExit() { c(); }
  } guard{cancel};
  auto req = http::NewRequest(rctx, "GET", endpoint);
  if (!req) return {.err = req.error()};
  const clockReading t0 = readClock(src);
  auto since = [&] { return readClock(src).monotonic - t0.monotonic; };
  auto resp = client->Do(std::move(*req));
  if (!resp) return {.rtt = since(), .err = resp.error()};
  if (resp->StatusCode != 200) {
    return {.rtt = since(), .err = base::Errorf("clock sync returned HTTP %d", static_cast<int64_t>(resp->StatusCode))};
  }
  std::string body;
  if (resp->Body) {
    char buf[kMaxAnswerBytes];
    while (body.size() < kMaxAnswerBytes) {
      auto n = resp->Body->Read(std::span<char>(buf, kMaxAnswerBytes - body.size()));
      if (!n) {
        if (base::Is(n.error(), base::ErrEOF)) break;
        return {.rtt = since(), .err = base::Errorf("read clock sync response: %w", n.error())};
      }
      body.append(buf, *n);
    }
  }
  const base::Duration rtt = since();
  clockAnswer answer;
  if (base::Error err = base::record::Unmarshal(body, answer)) {
    return {.rtt = rtt, .err = base::Errorf("decode clock sync response: %w", err)};
  }
  const base::Time clientTime = t0.wall + std::chrono::duration_cast<base::Time::duration>(rtt / 2);
  const int64_t clientMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clientTime.time_since_epoch()).count();
  auto offset = internal::validatedClockOffsetMs(answer.Ms, clientMs);
  if (!offset) return {.rtt = rtt, .err = offset.error()};
  return {.offsetMs = *offset, .rtt = rtt};
}

void clockSyncLoop(base::Context ctx, http::HTTPClientPtr client, std::string endpoint, base::Duration timeout,
                   base::Duration interval, internal::ClockSources src) {
  clockSyncState& st = state();
  const base::Clock& waits = src.Waits ? *src.Waits : base::RealClock();
  while (!ctx.Err()) {
    base::Duration wait = kLoggedOutCheck;
    if (internal::currentToken()) {
      const clockReading before = readClock(src);
      syncResult got = syncServerClock(ctx, client, endpoint, timeout, src);
      const clockReading after = readClock(src);
      {
        std::lock_guard g(st.mu);
        // A loop cancelled meanwhile leaves the state to its successor.
        if (ctx.Err()) return;
        if (after.jumpedSince(before)) {
          st.calibration.reset();
          got.err = base::New("local clock changed during calibration");
        } else if (!got.err) {
          st.calibration = clockCalibration{.offsetMs = got.offsetMs, .at = after, .interval = interval};
        }
      }
      if (got.err) {
        rer_over::pkg::logs::WithFields({"error", rer_over::pkg::diagnosticlog::SafeError(got.err)})
            ->Warn("tracing: clock sync failed");
      } else {
        rer_over::pkg::logs::WithFields(
            {"offset_ms", got.offsetMs, "rtt_ms",
             static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(got.rtt).count()),
             "interval", base::FormatDuration(interval)})
            ->Info("tracing: clock sync ok");
      }
      wait = interval;
    }
    if (waits.Sleep(ctx, wait)) return;
  }
}

// stopLocked cancels the running loop and hands its task over, to be joined outside the lock.
std::thread stopLocked(clockSyncState& st) {
  if (st.cancel) st.cancel();
  st.cancel = nullptr;
  return std::move(st.loop);
}

void joinStopped(std::thread t) {
  if (t.joinable()) t.join();
}

}  // namespace

namespace internal {

base::Result<int64_t> validatedClockOffsetMs(int64_t serverMs, int64_t clientMs) {
  if (serverMs < 1 || serverMs > kMaxUnixMs)
    return std::unexpected(base::New("clock sync server timestamp is outside the supported range"));
  if (clientMs < 1 || clientMs > kMaxUnixMs)
    return std::unexpected(base::New("clock sync client timestamp is outside the supported range"));
  const int64_t offset = serverMs - clientMs;
  if (offset < -kMaxOffsetMs || offset > kMaxOffsetMs) {
    return std::unexpected(base::Errorf("clock sync offset exceeds %s",
                                        base::FormatDuration(std::chrono::milliseconds(kMaxOffsetMs))));
  }
  return offset;
}

void resetClockSync(std::string endpoint, base::Duration timeout, base::Duration interval) {
  clockSyncState& st = state();
  std::thread old;
  {
    std::lock_guard g(st.mu);
    old = stopLocked(st);
    st.calibration.reset();
    st.endpoint = std::move(endpoint);
    st.timeout = timeout > base::Duration::zero() ? timeout : kDefaultSyncTimeout;
    st.interval = interval > base::Duration::zero() ? interval : kDefaultSyncInterval;
    st.client = st.endpoint.empty() ? nullptr : quillo::internal::cloudhttp::NewClient("runtime_api", base::Duration::zero());
  }
  joinStopped(std::move(old));
}

void SetClockSourcesForTesting(ClockSources sources) {
  std::lock_guard g(state().mu);
  state().sources = std::move(sources);
}

void SetCalibrationForTesting(int64_t offsetMs, base::Duration interval) {
  std::lock_guard g(state().mu);
  state().calibration = clockCalibration{.offsetMs = offsetMs, .at = readClock(state().sources), .interval = interval};
}

bool ClockSyncRunning() {
  std::lock_guard g(state().mu);
  return static_cast<bool>(state().cancel);
}

}  // namespace internal

void MaybeStartClockSyncRoutine() {
  clockSyncState& st = state();
  std::thread old;
  {
    std::lock_guard g(st.mu);
    if (!Tracer() || !HasTokenProvider() || st.endpoint.empty() || !st.client) return;
    old = stopLocked(st);
    // The loop outlives the call that starts it; its own cancel ends it.
    auto [ctx, cancel] = base::WithCancel(base::Detached());
    st.cancel = cancel;
    st.loop = std::thread([ctx, client = st.client, endpoint = st.endpoint, timeout = st.timeout,
                           interval = st.interval, sources = st.sources] {
      base::SetThreadName("clock-sync");
      clockSyncLoop(ctx, client, endpoint, timeout, interval, sources);
    });
  }
  joinStopped(std::move(old));
}

void StopClockSyncRoutine() {
  clockSyncState& st = state();
  std::thread old;
  {
    std::lock_guard g(st.mu);
    old = stopLocked(st);
  }
  joinStopped(std::move(old));
}

int64_t CurrentOffsetMs() {
  clockSyncState& st = state();
  std::lock_guard g(st.mu);
  if (!st.calibration) return 0;
  const clockReading now = readClock(st.sources);
  const auto age = now.monotonic - st.calibration->at.monotonic;
  if (now.jumpedSince(st.calibration->at) || age / 2 >= st.calibration->interval) {
    st.calibration.reset();
    return 0;
  }
  return st.calibration->offsetMs;
}

}  // namespace quillo::core::tracing
